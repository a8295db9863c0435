// The other half of the cycle.
import { first } from "./first";

export const second = () => (typeof first === "function" ? 1 : 0);
