import { splitProductWord } from "./themes";

export function Wordmark() {
  return <span className="pelko-wordmark">pelko</span>;
}

// Draws a text with each whole-word occurrence of the product word as the wordmark.
export function WithWordmark({ text }: { text: string }) {
  return (
    <>
      {splitProductWord(text).map((p, i) => (p.product ? <Wordmark key={i} /> : <span key={i}>{p.text}</span>))}
    </>
  );
}
