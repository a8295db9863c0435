import { invoke } from "../shared/ipc";
import { renderPlaceholder } from "../shared/placeholder";

const card = renderPlaceholder("Corvanta");
const button = document.createElement("button");
button.textContent = "Settings";
button.addEventListener("click", () => {
  invoke("open_settings_window").catch((e) => console.error("Failed to open settings:", e));
});
card.append(button);
