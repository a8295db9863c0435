// What a user sees of a run, measured the same way in the application's chat
// and in the minimal chat page (chat_page.html): at every animation frame the
// newly drawn part of the live text is read, each of its lines ("SEQ
// SENT_MS") with a number above the last one seen counts as drawn at that
// frame (both pages show only the text's end, so a line is known by its
// number, not its place); the run ends at the first frame
// that shows one more conclusion than its start. The text is read at the frame's start, so what a
// page drew in that frame's own callbacks counts one frame later, on both.
// Lines that no frame showed (the live view may close first) are left out of
// the lag and reported as drawn < lines; when no frame showed any, the time
// counts from the meter's start instead of the first line's send, unless the
// caller knows that send time from elsewhere (the result has both ends).
// Not part of the application. Used by bench/window/bench_window_chat.py.
(() => {
  const wall = () => performance.timeOrigin + performance.now();
  const m = (window.__chatMeter = { onEnd: null, result: null });
  m.start = (lines, conclusion) => {
    const shown = () => [...document.querySelectorAll("[data-role=assistant]")].filter((e) => e.textContent.includes(conclusion)).length;
    const before = shown();
    const lags = [];
    // A page that draws no line before the conclusion still ran: its time
    // then counts from the start of the meter (just before the send).
    const startedAt = wall();
    let lastSeq = -1, firstSent = null, frames = 0, gap = 0, last = null, drawn = 0, endedAt = null;
    const frame = (t) => {
      if (last !== null) gap = Math.max(gap, t - last);
      last = t;
      frames++;
      const now = wall();
      const node = document.querySelector("[data-testid=thinking-text]")?.lastChild;
      const text = node && node.nodeType === 3 ? node.data : "";
      // The complete lines not seen yet, read back from the end; the first
      // line of a cut text may be cut itself and is left out.
      const fresh = [];
      let end = text.lastIndexOf("\n");
      while (end > 0) {
        const start = text.lastIndexOf("\n", end - 1) + 1;
        if (start === 0 && text[0] === "…") break;
        const line = text.slice(start, end);
        const sp = line.indexOf(" ");
        const seq = sp > 0 ? Number(line.slice(0, sp)) : NaN;
        const sent = sp > 0 ? parseFloat(line.slice(sp + 1)) : NaN;
        if (Number.isInteger(seq) && Number.isFinite(sent)) {
          if (seq <= lastSeq) break;
          fresh.push([seq, sent]);
        }
        if (start === 0) break;
        end = start - 1;
      }
      for (let i = fresh.length - 1; i >= 0; i--) {
        const [seq, sent] = fresh[i];
        if (firstSent === null) firstSent = sent;
        lags.push(now - sent);
        drawn++;
        lastSeq = seq;
      }
      // The frame that shows the conclusion may draw the last lines in a later
      // callback of its own: they are read at the next frame, which ends the run.
      if (endedAt === null) {
        if (shown() > before) endedAt = now;
        return void requestAnimationFrame(frame);
      }
      const s = lags.slice().sort((a, b) => a - b);
      const q = (p) => (s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : 0);
      const ms = endedAt - (firstSent ?? startedAt);
      m.result = { lines, drawn, ms, perS: ms > 0 ? (lines / ms) * 1000 : 0, frames, fps: ms > 0 ? (frames / ms) * 1000 : 0,
                   gap, p50: q(0.5), p99: q(0.99), startedAt, endedAt };
      if (m.onEnd) m.onEnd(m.result);
    };
    requestAnimationFrame(frame);
  };
})();
