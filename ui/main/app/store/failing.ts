// Writes the console text of a failed action, then passes the failure on.
export async function failing<T>(text: string, body: () => Promise<T>): Promise<T> {
  try {
    return await body();
  } catch (e) {
    console.error(text, e);
    throw e;
  }
}
