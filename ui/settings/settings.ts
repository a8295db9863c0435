import { renderPlaceholder } from "../shared/placeholder";

renderPlaceholder("Corvanta Settings");
