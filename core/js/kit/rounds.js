// A game as a cycle of timed phases. The position lives in the game state
// (`rounds`), so a restarted game resumes where it was.

function seconds(phase) {
  const value = Number(typeof phase.sec === 'function' ? phase.sec() : phase.sec);
  return value >= 1 ? value : 1;
}

export function rounds(ctx, options) {
  const phases = options?.phases;
  if (!Array.isArray(phases) || phases.length === 0) throw new Error('kit.rounds: thiếu phases');
  const { onEnter, onLeave, onTick } = options;
  const tickMs = typeof options.tickMs === 'number' && options.tickMs > 0 ? options.tickMs : 500;
  let ticker = null;

  function indexOf(name) {
    return phases.findIndex((phase) => phase.name === name);
  }

  function guarded(hook, ...args) {
    if (typeof hook !== 'function') return;
    try {
      hook(...args);
    } catch (error) {
      // Reading the error can throw again (a revoked proxy), which would end the rounds.
      let text;
      try {
        text = error?.message ?? String(error);
      } catch {
        text = 'Lỗi JS không đọc được';
      }
      ctx.log('lỗi vòng đấu:', text);
    }
  }

  // Read through ctx.state every time: the host replaces the state object
  // on commit and on reset.
  function record() {
    const state = ctx.state;
    if (state.rounds === null || typeof state.rounds !== 'object') state.rounds = {};
    const rec = state.rounds;
    if (indexOf(rec.phase) < 0) {
      rec.round = Number(rec.round) >= 1 ? rec.round : 1;
      rec.phase = phases[0].name;
      rec.endsAt = Date.now() + seconds(phases[0]) * 1000;
    } else if (!Number.isFinite(rec.endsAt)) {
      // A damaged end time would never be reached and the cycle would stall.
      rec.endsAt = Date.now() + seconds(phases[indexOf(rec.phase)]) * 1000;
    }
    return rec;
  }

  function enter(index, newRound) {
    const rec = record();
    const phase = phases[index];
    if (newRound) rec.round = (Number(rec.round) || 0) + 1;
    rec.phase = phase.name;
    rec.endsAt = Date.now() + seconds(phase) * 1000;
    ctx.save();
    guarded(onEnter, phase.name, ctx.state);
    ctx.broadcastState();
  }

  function advance() {
    const rec = record();
    const index = indexOf(rec.phase);
    guarded(onLeave, rec.phase, ctx.state);
    const next = (index + 1) % phases.length;
    enter(next, next === 0);
  }

  function tick() {
    const rec = record();
    const now = Date.now();
    if (now >= rec.endsAt) advance();
    else guarded(onTick, rec.phase, ctx.state, rec.endsAt - now);
  }

  function stop() {
    if (ticker === null) return;
    clearInterval(ticker);
    ticker = null;
  }

  function start() {
    record();
    stop();
    ticker = setInterval(tick, tickMs);
  }

  function restart() {
    record().round = 0;
    enter(0, true);
  }

  function current() {
    const rec = record();
    return phases[indexOf(rec.phase)];
  }

  return {
    start,
    stop,
    skip: advance,
    restart,
    is: (name) => ctx.state?.rounds?.phase === name,
    left: () => Math.max(0, (Number(ctx.state?.rounds?.endsAt) || 0) - Date.now()),
    clamp() {
      const rec = record();
      rec.endsAt = Math.min(rec.endsAt, Date.now() + seconds(current()) * 1000);
    },
    public() {
      const rec = record();
      return {
        round: rec.round,
        phase: rec.phase,
        endsAt: rec.endsAt,
        sec: seconds(current()),
        serverNow: Date.now(),
      };
    },
  };
}
