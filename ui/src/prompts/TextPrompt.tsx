// The in-app text prompt: a question with one text field, answered with the
// text on OK or Enter and with nothing on Cancel, Escape or a click beside it.
// A view that asks keeps the hook's `prompt` element in its tree.
import { useCallback, useState, type ReactNode } from "react";
import { Modal } from "../shell/Modal";

export interface TextPromptOptions {
  title: string;
  okLabel?: string;
  placeholder?: string;
  defaultValue?: string;
}

interface Ask extends TextPromptOptions {
  message: string;
  answer(text: string | null): void;
}

function TextPromptDialog({ ask, onDone }: { ask: Ask; onDone(text: string | null): void }) {
  const [text, setText] = useState(ask.defaultValue ?? "");
  const cancel = () => onDone(null);
  return (
    <Modal label={ask.title} className="text-prompt" onEscape={cancel} onBackdrop={cancel}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onDone(text);
        }}
      >
        <h2>{ask.title}</h2>
        <label className="prompt-field">
          {ask.message}
          <input autoFocus autoComplete="off" placeholder={ask.placeholder} value={text} onChange={(e) => setText(e.target.value)} />
        </label>
        <div className="modal-actions">
          <button type="button" onClick={cancel}>
            Cancel
          </button>
          <button type="submit" className="btn-accent">
            {ask.okLabel ?? "OK"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function useTextPrompt(): { promptText(message: string, options: TextPromptOptions): Promise<string | null>; prompt: ReactNode } {
  const [ask, setAsk] = useState<Ask | null>(null);
  const promptText = useCallback(
    (message: string, options: TextPromptOptions) =>
      new Promise<string | null>((answer) =>
        setAsk((open) => {
          // One question at a time: an earlier one still open is answered with nothing.
          open?.answer(null);
          return { ...options, message, answer };
        }),
      ),
    [],
  );
  const prompt = ask ? (
    <TextPromptDialog
      key={ask.message + ask.title}
      ask={ask}
      onDone={(text) => {
        setAsk(null);
        ask.answer(text);
      }}
    />
  ) : null;
  return { promptText, prompt };
}
