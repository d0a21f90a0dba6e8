// The fatal-start screen over a minimal document: only the first failure
// before the first draw is shown.
import { afterEach, expect, test } from "vitest";
import { errorEventDetail, rejectionDetail, showFatalStart } from "./fatal";

interface El {
  id: string;
  children: El[];
  textContent: string;
  style: string;
  setAttribute(k: string, v: string): void;
  appendChild(c: El): void;
  querySelector(sel: string): El | null;
}
function element(): El {
  const el: El = {
    id: "",
    children: [],
    textContent: "",
    style: "",
    setAttribute: (_k, v) => (el.style = v),
    appendChild: (c) => void el.children.push(c),
    querySelector: (sel) => el.children.find((c) => `#${c.id}` === sel) ?? null,
  };
  return el;
}

function fakeDocument(root: El | null) {
  (globalThis as any).document = {
    body: element(),
    getElementById: (id: string) => (id === "root" ? root : null),
    createElement: () => element(),
  };
}

afterEach(() => delete (globalThis as any).document);

test("the first failure before the first draw is shown, later ones are not", () => {
  const root = element();
  fakeDocument(root);
  showFatalStart(rejectionDetail("x"));
  showFatalStart("second");
  expect(root.children).toHaveLength(1);
  expect(root.children[0].id).toBe("pelko-fatal");
  expect(root.children[0].textContent).toBe("pelko failed to start.\n\nPlease send this to support:\n\nUnhandled rejection:\nx");
  expect(root.children[0].style).toContain("position:fixed;inset:0;z-index:2147483647");
});

test("nothing is shown once the interface has drawn", () => {
  const root = element();
  root.children.push(element());
  fakeDocument(root);
  showFatalStart("late");
  expect(root.children).toHaveLength(1);
});

test("details of an error event and of rejections", () => {
  const error = new Error("boom");
  expect(errorEventDetail({ message: "Uncaught boom", filename: "app.js", lineno: 3, colno: 9, error })).toBe(
    `Uncaught boom\n@ app.js:3:9\n${error.stack}`,
  );
  expect(errorEventDetail({ message: "m", filename: "f", lineno: 1, colno: 2 })).toBe("m\n@ f:1:2\n");
  expect(rejectionDetail({ message: "no stack" })).toBe("Unhandled rejection:\nno stack");
});
