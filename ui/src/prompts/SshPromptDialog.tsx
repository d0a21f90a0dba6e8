// One keyboard-interactive question from a server. The answer is hidden while
// typed unless the server allows echo.
import { useRef, useState } from "react";
import type { SshPromptRequest } from "../bridge/backend";
import { Modal } from "../shell/Modal";

export function SshPromptDialog({ request, onAnswer }: { request: SshPromptRequest; onAnswer: (text: string) => void }) {
  const [text, setText] = useState("");
  const answered = useRef(false);
  const answer = (value: string) => {
    if (answered.current) return;
    answered.current = true;
    onAnswer(value);
  };
  const label = request.prompt || "Response";
  return (
    <Modal label="Authentication required" onEscape={() => answer("")}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          answer(text);
        }}
      >
        <h2>Authentication required</h2>
        {request.name && <p className="hostkey-dim">{request.name}</p>}
        {request.instruction && <p className="form-note">{request.instruction}</p>}
        <label className="prompt-field">
          {label}
          <input
            type={request.echo ? "text" : "password"}
            autoFocus
            autoComplete="off"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        </label>
        <div className="modal-actions">
          <button type="button" onClick={() => answer("")}>
            Cancel
          </button>
          <button type="submit" className="btn-accent">
            Submit
          </button>
        </div>
      </form>
    </Modal>
  );
}
