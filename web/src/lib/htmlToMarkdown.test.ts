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
    ['<p>a<b> bold </b>z</p>', 'a**bold**z\n'],
    ['<p>a<strong></strong>b</p>', 'ab\n'],
    ['<p><em>it</em> <i>al</i> <u>under</u> <s>gone</s> <del>old</del> <mark>hi</mark></p>', '*it* *al* <u>under</u> ~~gone~~ ~~old~~ ==hi==\n'],
    ['<p>snake_case *star* [x] `tick` back\\slash</p>', 'snake\\_case \\*star\\* \\[x\\] \\`tick\\` back\\\\slash\n'],
    ['<p>no&nbsp;break</p>', 'no break\n'],
    ['<p><code>a_b</code></p>', '`a\\_b`\n'],
    ['<pre><code class="language-c++">x_y = *p;\n</code></pre>', '```c++\nx_y = *p;\n```\n'],
    ['<pre><code>plain\n\nlines\n</code></pre>', '```\nplain\n\nlines\n```\n'],
    ['<pre>no code element</pre>', 'no code element\n'],
    ['<p>line one<br>line two</p>', 'line one\nline two\n'],
    ['<p>a</p><hr><p>b</p>', 'a\n\n---\n\nb\n'],
    ['<p><a href="/docs/x">label</a> <a href="https://e.com"></a> <a>bare</a></p>', '[label](/docs/x) [https://e.com](https://e.com) bare\n'],
    ['<p><img src="a.png" alt="pic"> <img></p>', '![pic](a.png) ![]()\n'],
    ['<blockquote><p>one</p><p>two</p></blockquote>', '> one\n>\n> two\n'],
    ['<ul><li>a</li><li>b</li></ul>', '- a\n- b\n'],
    ['<ol><li>one</li><!-- x --><li>two</li></ol>', '1. one\n2. two\n'],
    ['<ul><li>Item<ul><li>inner</li><li>more</li></ul></li><li>next</li></ul>', '- Item\n  - inner\n  - more\n- next\n'],
    ['<ol><li><p>para one</p><p>para two</p></li></ol>', '1. para one\n  para two\n'],
    ['<li>loose item</li>', 'loose item\n'],
    [
      '<table><thead><tr><th>Name</th><th>Role</th></tr></thead><tbody><tr><td>Ada</td><td>dev\n  lead</td></tr><tr><td>Bo</td><td>ops</td></tr></tbody></table>',
      '| Name | Role |\n| --- | --- |\n| Ada | dev lead |\n| Bo | ops |\n',
    ],
    ['<table></table>', '\n'],
    ['<div>one</div><div><br></div><div>two</div>', 'one\n\ntwo\n'],
    ['<span>in</span><!-- comment -->line', 'inline\n'],
    ['<p>a</p>\n\n\n\n<p>b</p>', 'a\n\nb\n'],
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
