// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { htmlToMarkdown } from './htmlToMarkdown'
import { renderMarkdown } from './markdown'

describe('htmlToMarkdown', () => {
  it.each([
    ['', ''],
    ['<h2>Install</h2>', '## Install\n'],
    ['<h1> Title </h1><p>Body</p>', '# Title\n\nBody\n'],
    ['<h6>Six</h6>', '###### Six\n'],
    ['<p>a<b> bold </b>z</p>', 'a **bold** z\n'], // the blanks stay words apart
    ['<p>a<strong></strong>b</p>', 'ab\n'],
    ['<p><em>it</em> <i>al</i> <u>under</u> <s>gone</s> <del>old</del> <mark>hi</mark></p>', '*it* *al* <u>under</u> ~~gone~~ ~~old~~ <mark>hi</mark>\n'],
    ['<p>snake_case *star* [x] `tick` back\\slash</p>', 'snake\\_case \\*star\\* \\[x\\] \\`tick\\` back\\\\slash\n'],
    ['<p>no&nbsp;break</p>', 'no break\n'],
    ['<p><code>a_b</code></p>', '`a_b`\n'], // no escapes inside code
    ['<p><code>a ` b</code> <code>`x`</code></p>', '``a ` b`` `` `x` ``\n'],
    ['<pre><code class="language-c++">x_y = *p;\n</code></pre>', '```c++\nx_y = *p;\n```\n'],
    ['<pre><code>plain\n\nlines\n</code></pre>', '```\nplain\n\nlines\n```\n'],
    ['<pre>no code element</pre>', '```\nno code element\n```\n'],
    ['<pre><code>has\n```\nfence</code></pre>', '````\nhas\n```\nfence\n````\n'],
    ['<pre><code>typed<br>in<div>the editor</div></code></pre>', '```\ntyped\nin\nthe editor\n```\n'],
    ['<p>line one<br>line two</p>', 'line one\nline two\n'],
    ['<p>a</p><hr><p>b</p>', 'a\n\n---\n\nb\n'],
    ['<p><a href="/docs/x">label</a> <a href="https://e.com"></a> <a>bare</a></p>', '[label](/docs/x) [https://e.com](https://e.com) bare\n'],
    ['<p><img src="a.png" alt="pic"> <img></p>', '![pic](a.png) ![]()\n'],
    ['<blockquote><p>one</p><p>two</p></blockquote>', '> one\n>\n> two\n'],
    ['<ul><li>a</li><li>b</li></ul>', '- a\n- b\n'],
    ['<ol><li>one</li><!-- x --><li>two</li></ol>', '1. one\n2. two\n'],
    ['<ul><li>Item<ul><li>inner</li><li>more</li></ul></li><li>next</li></ul>', '- Item\n  - inner\n  - more\n- next\n'],
    ['<ol><li><p>para one</p><p>para two</p></li></ol>', '1. para one\n\n   para two\n'],
    ['<ol start="9"><li>nine</li><li>ten</li></ol>', '9. nine\n10. ten\n'],
    ['<ul><li><span class="task-box"></span>todo</li><li><span class="task-box task-done"></span>done</li></ul>', '- [ ] todo\n- [x] done\n'],
    ['<ul><li>[x] typed</li></ul>', '- \\[x\\] typed\n'],
    ['<li>loose item</li>', 'loose item\n'],
    [
      '<table><thead><tr><th>Name</th><th>Role</th></tr></thead><tbody><tr><td>Ada</td><td>dev\n  lead</td></tr><tr><td>Bo</td><td>ops</td></tr></tbody></table>',
      '| Name | Role |\n| --- | --- |\n| Ada | dev lead |\n| Bo | ops |\n',
    ],
    ['<table></table>', ''],
    [
      '<table><tr><th class="align-left">L</th><th class="align-center">C</th><th class="align-right">R</th></tr><tr><td>a|b</td><td>x<br>y</td></tr></table>',
      '| L | C | R |\n| :--- | :---: | ---: |\n| a\\|b | x<br>y |  |\n',
    ],
    ['<div>one</div><div><br></div><div>two</div>', 'one\n\ntwo\n'],
    ['<span>in</span><!-- comment -->line', 'inline\n'],
    ['<p>a</p>\n\n\n\n<p>b</p>', 'a\n\nb\n'],
    // Text that Markdown would read as markup keeps its meaning.
    ['<p># not a heading</p><p>1. not a list</p><p>- nor this</p><p>&gt; nor a quote</p>', '\\# not a heading\n\n1\\. not a list\n\n\\- nor this\n\n\\> nor a quote\n'],
    ['<p>&lt;b&gt; &amp;amp; ~x~ wow!<a href="/y">y</a></p>', '\\<b> \\&amp; \\~x\\~ wow\\![y](/y)\n'],
    ['<p>line<br>---</p>', 'line\n\\---\n'],
    ['<h2>C #</h2>', '## C \\#\n'],
    ['<p><a href="https://e.com/a_b">https://e.com/a_b</a> <a href="mailto:a@b.c">a@b.c</a> <a href="/x y" title="T">t</a></p>', '<https://e.com/a_b> <a@b.c> [t](</x y> "T")\n'],
    // What the editor keeps aside comes back as it was.
    ['<h2>Install <span data-chip="" data-marker="<!--pellor:OPERATOR-->">Operator</span></h2>', '## Install <!--pellor:OPERATOR-->\n'],
    ['<h2>Install<span data-chip="" data-marker="<!-- pellor:user -->" data-new="">User</span></h2>', '## Install <!-- pellor:user -->\n'],
    ['<h2>Keyword chip <span data-chip="">Operator</span></h2>', '## Keyword chip\n'],
    ['<p>a <span data-raw="<!-- note -->">note</span> b</p><div data-raw="<details>x</details>">x</div>', 'a <!-- note --> b\n\n<details>x</details>\n'],
  ])('%j', (html, want) => {
    expect(htmlToMarkdown(html)).toBe(want)
  })

  it.each([
    ['## Section\n\nText with `code` and **bold**.\n'],
    ['- one\n  - nested\n- two\n'],
    ['```js\nconst a_b = 1\n```\n'],
    ['| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n'],
    ['1. first\n2. second\n'],
  ])('comes back from rendered Markdown: %j', (md) => {
    expect(htmlToMarkdown(renderMarkdown(md))).toBe(md)
  })
})
