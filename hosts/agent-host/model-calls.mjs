// One model call of a turn: its text streamed to the conversation's views
// and its tool calls collected, both bounded. What a turn keeps of a model's
// answer is kept with the conversation and goes back to the model with every
// later turn, so an answer longer than that is cut where the bound falls,
// the model's call is stopped there, and the cut is said in the answer
// itself; a round that asks for more tool calls than a turn may take is
// stopped before any of them runs. The host never holds more of a stream
// than the bounds, however long the model goes on.
import { broadcast } from './conversations.mjs';
import { chunkText, collectToolCalls, liveEvent } from './worker.mjs';

// The most of a turn's answer that is kept, measured as the answer's JSON
// text: it is written in one storage batch (a line of 16 MiB) and sent back
// within a later turn's request body (8 MiB in all).
export const ANSWER_LIMIT_BYTES = 4 * 1024 * 1024;
// The tool calls one round may ask for, and the bytes of all their arguments.
export const TOOL_CALLS_LIMIT = 1024;
export const TOOL_ARGUMENTS_LIMIT_BYTES = 4 * 1024 * 1024;

// What ends a cut answer, told and kept with it.
export const ANSWER_CUT_NOTE = `\n\n[回答超过 ${ANSWER_LIMIT_BYTES / 1024 / 1024} MiB 的保存上限，此后的部分已截去。`
  + '请让模型分几次回答，或缩小问题的范围。]';

// Bytes `text` takes inside a JSON string.
export const jsonBytes = (text) => Buffer.byteLength(JSON.stringify(text)) - 2;

// The longest start of `text` whose JSON form takes at most `room` bytes,
// never halving a character.
function headWithin(text, room) {
  let low = 0;
  let high = text.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (jsonBytes(text.slice(0, mid)) <= room) low = mid;
    else high = mid - 1;
  }
  const code = text.charCodeAt(low - 1);
  return code >= 0xd800 && code <= 0xdbff ? text.slice(0, low - 1) : text.slice(0, low);
}

// Streams the call's text to the subscribers and collects its tool calls.
// `progress` holds the turn's frames so far and the bytes of its answer
// (`answerBytes`), shared by the turn's calls. Resolves with the end event,
// the text, the calls and, when a bound stopped it, `cut` ("answer" or
// "tool_calls"); the call is then cancelled and its end counts as completed.
export function modelCall(host, payload, { conversationId, runId, attemptId, messageId, progress, stream = true }) {
  const calls = new Map();
  const bound = { calls: TOOL_CALLS_LIMIT, argumentLimit: TOOL_ARGUMENTS_LIMIT_BYTES, argumentBytes: 0 };
  let text = '';
  let cut = null;
  const tell = (delta) => {
    progress.revision += 1;
    const frame = { runId, attemptId, messageId, revision: progress.revision, kind: 'text.delta',
      payload: { text: delta } };
    progress.told?.push(frame);
    broadcast(conversationId, (sid) => liveEvent(sid, frame));
  };
  const stop = (why) => {
    cut = why;
    // best effort: the cut ends the stream here; a missed cancel finds the invocation finished.
    host.request('model.cancel', { runId: payload.runId, invocationId: payload.invocationId }).catch(() => {});
  };
  return new Promise((resolve) => {
    const onEvent = (event) => {
      if (event.kind === 'data' && cut === null) {
        if (!collectToolCalls(calls, event.data, bound)) {
          stop('tool_calls');
          return;
        }
        let delta = chunkText(event.data);
        if (!delta) return;
        const size = jsonBytes(delta);
        const room = ANSWER_LIMIT_BYTES - (progress.answerBytes ?? 0);
        if (size > room) {
          delta = headWithin(delta, room);
          stop('answer');
        }
        progress.answerBytes = (progress.answerBytes ?? 0) + jsonBytes(delta);
        text += delta;
        if (cut === 'answer') text += ANSWER_CUT_NOTE;
        if (!stream) return;
        if (delta) tell(delta);
        if (cut === 'answer') tell(ANSWER_CUT_NOTE);
      } else if (event.kind === 'end') {
        const end = cut !== null ? { ...event, state: 'completed', code: null } : event;
        resolve({ end, text, cut, calls: [...calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c) });
      }
    };
    host.request('model.open', payload, onEvent)
      .catch((error) => resolve({ end: { state: 'unknown', code: error.code }, text, cut, calls: [] }));
  });
}
