// Answers to commands when the page runs outside the shell. No command is
// simulated yet, so each one is refused the way the preview refuses a name
// it does not know.

export function previewCommand(name: string, _args: Record<string, unknown> = {}): Promise<unknown> {
  return Promise.reject(`unknown command: ${name}`);
}
