// Markdown to HTML for notes, runbooks and the editor's preview. The
// renderer library only tokenises; every element written here is our own,
// so no raw HTML, script, event handler or remote image gets through:
// texts are escaped, links keep only web and mail targets, and images load
// only from data URLs of image types or relative paths.
import { Lexer, type Token, type Tokens } from "marked";

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const escapeHtml = (s: string): string => s.replace(/[&<>"']/g, (c) => ESCAPES[c]);
// Escaping that leaves character references ("&amp;", "&#169;", "&#xA9;") working.
const escapeText = (s: string): string =>
  s.replace(/&(?!(?:[A-Za-z][A-Za-z0-9]*|#[0-9]+|#[xX][0-9A-Fa-f]+);)|[<>"']/g, (c) => ESCAPES[c]);

const MAX_DEPTH = 100;
const UNSAFE_CHARS = /[\u0000-\u0020\u007f-\u009f\\]|&#|&[A-Za-z][A-Za-z0-9]*;/;
const LINK_SCHEMES = new Set(["http:", "https:", "mailto:"]);
const IMAGE_DATA = /^data:image\/(?:png|jpeg|jpg|gif|webp|avif|bmp|x-icon)[;,]/i;

// A link target: web and mail schemes, or relative.
export function allowedLinkTarget(href: string): string | null {
  const t = href.trim();
  if (UNSAFE_CHARS.test(t)) return null;
  try {
    return LINK_SCHEMES.has(new URL(t, "https://base.invalid/").protocol) ? t : null;
  } catch {
    return null;
  }
}

// An image source: an image data URL or a relative path; never remote.
export function allowedImageSource(src: string): string | null {
  const t = src.trim();
  if (UNSAFE_CHARS.test(t)) return null;
  if (IMAGE_DATA.test(t)) return t;
  return /^[A-Za-z][A-Za-z0-9+.-]*:/.test(t) || t.startsWith("/") ? null : t;
}

const title = (t: string | null | undefined) => (t ? ` title="${escapeHtml(t)}"` : "");
const ALIGN_CLASS = { left: "markdown-align-left", center: "markdown-align-center", right: "markdown-align-right" };

function renderTokens(tokens: readonly Token[] | undefined, depth: number, out: string[]): void {
  if (tokens) for (const t of tokens) renderToken(t, depth, out);
}

function renderToken(token: Token, depth: number, out: string[]): void {
  if (depth > MAX_DEPTH) {
    out.push(escapeHtml(token.raw ?? ""));
    return;
  }
  const d = depth + 1;
  const t = token as Tokens.Generic;
  const wrap = (tag: string, attrs = "") => {
    out.push(`<${tag}${attrs}>`);
    renderTokens(t.tokens, d, out);
    out.push(`</${tag}>`);
  };
  switch (token.type) {
    case "space":
    case "def":
      return;
    case "html":
    case "escape":
      out.push(escapeHtml(token.text));
      return;
    case "text":
      if (token.tokens) renderTokens(token.tokens, d, out);
      else out.push(escapeText(token.text));
      return;
    case "paragraph":
      return wrap("p");
    case "heading":
      return wrap(`h${Math.min(6, Math.max(1, Math.trunc(token.depth) || 1))}`);
    case "strong":
      return wrap("strong");
    case "em":
      return wrap("em");
    case "del":
      return wrap("del");
    case "codespan":
      out.push(`<code>${escapeHtml(token.text)}</code>`);
      return;
    case "code":
      out.push(`<pre><code>${escapeHtml(token.text)}</code></pre>`);
      return;
    case "br":
      out.push("<br>");
      return;
    case "hr":
      out.push("<hr>");
      return;
    case "blockquote":
      return wrap("blockquote");
    case "list": {
      const tag = token.ordered ? "ol" : "ul";
      const start = token.ordered && Number.isSafeInteger(token.start) ? ` start="${token.start}"` : "";
      out.push(`<${tag}${start}>`);
      renderTokens(token.items, d, out);
      out.push(`</${tag}>`);
      return;
    }
    case "list_item":
      return wrap("li");
    case "checkbox":
      out.push(
        `<input type="checkbox" disabled${token.checked ? " checked" : ""} aria-label="${token.checked ? "Completed task" : "Incomplete task"}"> `,
      );
      return;
    case "link": {
      const href = allowedLinkTarget(token.href);
      if (href === null) return renderTokens(token.tokens, d, out);
      return wrap("a", ` href="${escapeHtml(href)}"${title(token.title)} target="_blank" rel="noopener noreferrer"`);
    }
    case "image": {
      const alt = token.text || token.href;
      const src = allowedImageSource(token.href);
      if (src !== null) {
        out.push(`<img src="${escapeHtml(src)}" alt="${escapeHtml(token.text)}"${title(token.title)} loading="lazy" referrerpolicy="no-referrer">`);
        return;
      }
      const href = allowedLinkTarget(token.href);
      if (href === null) out.push(escapeHtml(alt));
      else out.push(`<a href="${escapeHtml(href)}"${title(token.title)} target="_blank" rel="noopener noreferrer">${escapeHtml(alt)}</a>`);
      return;
    }
    case "table": {
      const cell = (tag: string, c: Tokens.TableCell) => {
        out.push(c.align ? `<${tag} class="${ALIGN_CLASS[c.align]}">` : `<${tag}>`);
        renderTokens(c.tokens, d, out);
        out.push(`</${tag}>`);
      };
      out.push("<table><thead><tr>");
      for (const c of token.header) cell("th", c);
      out.push("</tr></thead><tbody>");
      for (const row of token.rows) {
        out.push("<tr>");
        for (const c of row) cell("td", c);
        out.push("</tr>");
      }
      out.push("</tbody></table>");
      return;
    }
    default:
      out.push(escapeHtml(token.raw ?? ""));
  }
}

export function renderNoteMarkdown(markdown: string): string {
  let tokens: Token[];
  try {
    tokens = Lexer.lex(markdown, { gfm: true, breaks: false });
  } catch {
    return `<pre>${escapeHtml(markdown)}</pre>`;
  }
  const out: string[] = [];
  try {
    renderTokens(tokens, 0, out);
  } catch {
    return `<pre>${escapeHtml(markdown)}</pre>`;
  }
  return out.join("");
}
