// The desktop's visual verifier as the tasks use it: "tabraVisualRequest"
// asks the desktop's hidden verifier window to measure a Word source and
// its candidate ("verify") or only to show it is there ("probe"). Health
// answers at once from what the last probe or verification showed and
// probes again in the background when that is old, so the desktop's health
// loop never waits on a window; an inspect waits for that probe instead, so
// a panel shows what the verifier answered.
import { randomUUID } from 'node:crypto';

import { nowMillis } from './clock.mjs';
import { HostError } from './worker.mjs';

export const VERIFIER = 'ostrel-docx-render-v1';
// The desktop ends a verification after 40 s and a probe after 5 s; the
// host's own wait only catches a desktop that never answers.
const VERIFY_WAIT_MS = 50_000;
const PROBE_WAIT_MS = 15_000;
const READY_FOR_MS = 300_000;
const RETRY_AFTER_MS = 30_000;
// A probe that ran out of time shows only that the window was slow to come
// up (the first one after a start often is on a busy machine), not that it
// is missing: it is asked again sooner.
const RETRY_SLOW_MS = 5_000;
// The kinds the verifier knows; a rewrite is checked as a revision.
const VERIFY_KIND = { format: 'format', revision: 'revision', rewrite: 'revision', proofread: 'proofread',
  translation: 'translation' };

export function visualVerifier(desktopRequest) {
  let state = 'unavailable';
  let checkedAt = 0;
  let probing = null;
  let retryAfter = RETRY_AFTER_MS;

  const mark = (ready, retry = RETRY_AFTER_MS) => {
    state = ready ? 'ready' : 'unavailable';
    checkedAt = nowMillis();
    retryAfter = retry;
  };

  function probe() {
    if (!desktopRequest) return Promise.resolve(state);
    if (!probing) {
      probing = desktopRequest('tabraVisualRequest', { requestId: randomUUID(), action: 'probe' },
        { timeoutMs: PROBE_WAIT_MS })
        .then((result) => mark(Boolean(result) && result.verifier === VERIFIER && result.status === 'ready'))
        .catch((error) => {
          // A busy verifier is there: it is serving other jobs.
          if (error instanceof HostError && error.code === 'visual_verifier_busy') checkedAt = nowMillis();
          else if (error instanceof HostError && error.code === 'visual_verification_timeout') mark(false, RETRY_SLOW_MS);
          else mark(false);
        })
        .then(() => {
          probing = null;
          return state;
        });
    }
    return probing;
  }

  return {
    // "ready" or "unavailable", as last seen; an old answer is renewed behind it.
    health() {
      const age = nowMillis() - checkedAt;
      if (age > (state === 'ready' ? READY_FOR_MS : retryAfter)) probe();
      return state;
    },
    // The state as it will be known in a moment: a probe that is running,
    // or that an old or missing answer starts, is waited for. A panel that
    // asks right after start thus hears the verifier, not the default.
    async current() {
      this.health();
      return probing ?? state;
    },
    probe,
    // The page's verdict on a Word candidate against its source; a
    // `signal` that aborts cancels the desktop's job too.
    async verify({ kind, source, candidate, signal }) {
      if (!desktopRequest) throw new HostError('visual_verifier_unavailable');
      const requestId = randomUUID();
      const cancel = () => setImmediate(() => {
        // best effort: the cancel races the check's own end; the verify call answers either way.
        desktopRequest('tabraVisualRequest', { requestId, action: 'cancel' }).catch(() => {});
      });
      signal?.addEventListener('abort', cancel, { once: true });
      try {
        const result = await desktopRequest('tabraVisualRequest', {
          requestId, action: 'verify', kind: VERIFY_KIND[kind] ?? 'revision', format: 'docx',
          source: Buffer.from(source).toString('base64'), candidate: Buffer.from(candidate).toString('base64'),
        }, { timeoutMs: VERIFY_WAIT_MS, signal });
        if (!result || typeof result !== 'object' || result.verifier !== VERIFIER) {
          throw new HostError('visual_verification_failed');
        }
        mark(true);
        return result;
      } catch (error) {
        if (error instanceof HostError && error.code === 'visual_verifier_unavailable') mark(false);
        throw error;
      } finally {
        signal?.removeEventListener('abort', cancel);
      }
    },
  };
}
