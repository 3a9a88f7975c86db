// Commands to the bridge: one JSON object per POST, one JSON reply.

// Resolves to the reply object, always with `ok`; failures carry `error` as text to show.
export async function postCommand(command) {
  let response;
  try {
    response = await fetch('api/command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(command),
    });
  } catch {
    return { ok: false, error: 'The bridge cannot be reached.' };
  }
  let reply = null;
  try {
    reply = await response.json();
  } catch {
    // Not JSON: only the status is known.
  }
  if (reply && typeof reply === 'object') {
    if (reply.ok === true && response.ok) return reply;
    return { ...reply, ok: false, error: reply.error || `The bridge answered ${response.status}.` };
  }
  return { ok: false, error: `The bridge answered ${response.status} ${response.statusText}`.trim() + '.' };
}
