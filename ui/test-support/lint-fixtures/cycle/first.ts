// Half of an import cycle, for the lint's own test (eslint.config.test.ts).
import { second } from "./second";

export const first = () => second() + 1;
