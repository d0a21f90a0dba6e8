// The code editor's language pack for each editor language; other kinds of
// file are edited as plain text.
import type { Extension } from "@codemirror/state";
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { python } from "@codemirror/lang-python";
import { rust } from "@codemirror/lang-rust";
import type { EditorLanguage } from "./textRules";

export function languageSupportFor(language: EditorLanguage): Extension[] {
  switch (language) {
    case "javascript": return [javascript()];
    case "jsx": return [javascript({ jsx: true })];
    case "typescript": return [javascript({ typescript: true })];
    case "tsx": return [javascript({ typescript: true, jsx: true })];
    case "json": return [json()];
    case "html": return [html()];
    case "css": return [css()];
    case "markdown": return [markdown()];
    case "rust": return [rust()];
    case "python": return [python()];
    case "text": return [];
  }
}
