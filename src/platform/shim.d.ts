// What the page shim (shim.js) uses besides the DOM: the names the frame
// fills in before injecting it and the page's view of the message handler.
declare const __KEY__: string;
declare const __OS__: string;
declare const __BRIDGE_URL__: string;

interface ShimEvent {
  event: string;
  id: unknown;
  payload: unknown;
}

interface ShimListener {
  event: string;
  handler: (event: ShimEvent) => void;
  id: unknown;
  /** Deliveries that came while the core's id for this listener was not known yet. */
  early: [unknown[], unknown][] | null;
}

interface Window {
  webkit?: { messageHandlers?: { corvanta?: { postMessage(body: string): Promise<string> } } };
  __corvanta?: unknown;
}
