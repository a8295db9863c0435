// Chat message ids: the creation time in milliseconds as text, kept unique when
// several messages are made within one millisecond by taking the next number.

export type Clock = () => number;

export function idSource(clock: Clock = Date.now): () => number {
  let last = -Infinity;
  return () => {
    const now = clock();
    last = now > last ? now : last + 1;
    return last;
  };
}

const chatIds = idSource();

/** A new chat message id with an optional prefix ("assistant-", "plan-", "byok-setup-"). */
export function newMessageId(prefix = ""): string {
  return prefix + String(chatIds());
}
