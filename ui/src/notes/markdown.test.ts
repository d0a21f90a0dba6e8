import { describe, expect, test } from "vitest";
import { renderNoteMarkdown } from "./markdown";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const A = (href: string, text: string) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${text}</a>`;

describe("renderNoteMarkdown", () => {
  test.each([
    ["a script element", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ["inline raw HTML", "a <img src=x onerror=alert(1)> b", "<p>a &lt;img src=x onerror=alert(1)&gt; b</p>"],
    ["a javascript: link", "[x](javascript:alert(1))", "<p>x</p>"],
    ["a data: link", "[x](data:text/html,hi)", "<p>x</p>"],
    ["a relative link", "[docs](docs/readme.md)", `<p>${A("docs/readme.md", "docs")}</p>`],
    ["an https link with a title", '[s](https://example.com "Site")', '<p><a href="https://example.com" title="Site" target="_blank" rel="noopener noreferrer">s</a></p>'],
    ["a mailto link", "[m](mailto:a@b.c)", `<p>${A("mailto:a@b.c", "m")}</p>`],
    ["a link with a character reference", "[x](jav&#x61;script:alert(1))", "<p>x</p>"],
    ["a link with a backslash", "[x](https:\\\\evil)", "<p>x</p>"],
    ["an https image", "![cat](https://example.com/cat.png)", `<p>${A("https://example.com/cat.png", "cat")}</p>`],
    ["a data-URL PNG image", `![dot](${PNG})`, `<p><img src="${PNG}" alt="dot" loading="lazy" referrerpolicy="no-referrer"></p>`],
    ["a relative image", "![p](img/p.png)", '<p><img src="img/p.png" alt="p" loading="lazy" referrerpolicy="no-referrer"></p>'],
    ["a rooted image", "![p](/etc/p.png)", `<p>${A("/etc/p.png", "p")}</p>`],
    ["an SVG data image", "![s](data:image/svg+xml,x)", "<p>s</p>"],
    ["an image of a javascript target without alt", "![](javascript:x)", "<p>javascript:x</p>"],
    ["entities", "a &amp; b &copy; &#169; &#xA9; & c < d", "<p>a &amp; b &copy; © © &amp; c &lt; d</p>"],
    ["headings", "# One\n\n###### Six", "<h1>One</h1><h6>Six</h6>"],
    ["emphasis", "**b** _i_ ~~s~~ `c<d`", "<p><strong>b</strong> <em>i</em> <del>s</del> <code>c&lt;d</code></p>"],
    ["a code block", "```js\n<x> & 'y'\n```", "<pre><code>&lt;x&gt; &amp; &#39;y&#39;</code></pre>"],
    ["a rule and a quote", "---\n\n> q", "<hr><blockquote><p>q</p></blockquote>"],
    ["a line break", "a\\\nb", "<p>a<br>b</p>"],
    ["an ordered list with a start", "3. x\n4. y", "<ol start=\"3\"><li>x</li><li>y</li></ol>"],
    [
      "a task list",
      "- [x] done\n- [ ] todo",
      '<ul><li><input type="checkbox" disabled checked aria-label="Completed task"> done</li><li><input type="checkbox" disabled aria-label="Incomplete task"> todo</li></ul>',
    ],
    [
      "a table",
      "| a | b | c |\n|:-|:-:|-|\n| 1 | 2 | 3 |",
      '<table><thead><tr><th class="markdown-align-left">a</th><th class="markdown-align-center">b</th><th>c</th></tr></thead><tbody><tr><td class="markdown-align-left">1</td><td class="markdown-align-center">2</td><td>3</td></tr></tbody></table>',
    ],
    ["a link definition", "[r]: https://x\n\ntext", "<p>text</p>"],
    ["quotes in a title", `[a](https://x "say \\"hi\\" 'o'")`, '<p><a href="https://x" title="say &quot;hi&quot; &#39;o&#39;" target="_blank" rel="noopener noreferrer">a</a></p>'],
  ])("%s", (_name, md, html) => expect(renderNoteMarkdown(md)).toBe(html));

  test("nesting past 100 levels is shown as text", () => {
    const html = renderNoteMarkdown(`${"> ".repeat(150)}deep <b>`);
    expect(html).not.toContain("<b>");
    expect(html.split("<blockquote>").length - 1).toBeLessThanOrEqual(101);
    expect(html).toContain("deep &lt;b&gt;");
  });
});
