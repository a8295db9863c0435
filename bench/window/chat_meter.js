// What a user sees of a run, measured the same way in the application's chat
// and in the minimal chat page (chat_page.html): at every animation frame the
// newly drawn part of the live text is read, each of its lines ("SEQ
// SENT_MS") counts as drawn at that frame; the run ends at the first frame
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
    let seen = 0, firstSent = null, frames = 0, gap = 0, last = null, drawn = 0, endedAt = null;
    const frame = (t) => {
      if (last !== null) gap = Math.max(gap, t - last);
      last = t;
      frames++;
      const now = wall();
      const node = document.querySelector("[data-testid=thinking-text]")?.lastChild;
      const text = node && node.nodeType === 3 ? node.data : "";
      if (text.length < seen) seen = 0; // another message's text
      const end = text.lastIndexOf("\n");
      if (end >= seen) {
        for (const line of text.slice(seen, end).split("\n")) {
          const sp = line.indexOf(" ");
          if (sp < 0) continue;
          const sent = parseFloat(line.slice(sp + 1));
          if (!Number.isFinite(sent)) continue; // not a stamped line
          if (firstSent === null) firstSent = sent;
          lags.push(now - sent);
          drawn++;
        }
        seen = end + 1;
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
