// A realistic data root for the browser tests and the Lighthouse run: 45 documents, three of
// them long (30+ sections for the three audiences, a 60-row table with long words, code in
// several languages, images, links to other documents and to sections), one with a title of
// 140 characters and one with a slug of 120, and 109 comments. Plain JavaScript, so that the
// benchmark's script can use it as it is.
//
//   const { docs, comments } = corpus()
//   const server = await startPellor({ samples: false, docs, env: CORPUS_ENV })
//   await postComments(server.base, comments)

const PIXEL = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="320" height="120"><rect width="320" height="120" fill="#0ea5e9"/></svg>').toString('base64')

export const LONG_TITLE =
  'Operating the regional cluster-manager configuration service across three data centres with rolling upgrades, backups and audited rollbacks'
export const LONG_SLUG = ('a-very-long-document-name-for-the-layout-' + 'x'.repeat(120)).slice(0, 120)

// Enough to let the tests post every comment at once.
export const CORPUS_ENV = { PELLOR_COMMENT_RATE: '1000/s,burst=1000' }

const words = 'cluster node replica quorum snapshot gateway ingress retention schema rollout canary latency budget shard lease token audit'.split(' ')
const sentence = (n, i) => Array.from({ length: n }, (_, k) => words[(i * 7 + k * 3) % words.length]).join(' ')
const paragraph = (i) => `The ${sentence(12, i)} keeps the service steady. ${sentence(18, i + 1)}, and ${sentence(9, i + 2)}.`

function wideTable(rows) {
  const head = '| Setting | Default | Scope | Description | Since |\n|:--------|--------:|:-----:|-------------|-------|'
  const body = Array.from({ length: rows }, (_, i) => `| \`cluster-manager-configuration-${i}\` | ${i * 64} | Scope | ${paragraph(i)} | 2.${i % 10} |`)
  return head + '\n' + body.join('\n')
}

const CODE = {
  bash: 'sudo systemctl restart pellor\njournalctl -u pellor --since "10 min ago" | grep -E "level=(WARN|ERROR)"',
  json: '{\n  "slug": "getting-started",\n  "comments": 12,\n  "audiences": { "user": 3, "operator": 2 }\n}',
  yaml: 'cluster:\n  replicas: 3\n  backup:\n    schedule: "0 3 * * *"\n    retention_days: 30',
  cpp: '#include <iostream>\n\nint main() {\n  std::cout << "a very long line that does not fit in a phone screen and must scroll sideways inside its own box" << "\\n";\n}',
}

function longDocument(n, others) {
  const kinds = ['For Users', 'Deployment', 'API reference', 'Troubleshooting', 'Getting started', 'Monitoring', 'Schema', 'FAQ']
  const parts = [`# Field manual ${n}: running the service\n\n${paragraph(n)}\n\nSee [the first section](#troubleshooting-4) and [another document](${others[0]}.md).`]
  for (let s = 0; s < 34; s++) {
    const kind = kinds[s % kinds.length]
    const marker = s % 5 === 0 ? ` <!-- pellor:${['user', 'operator', 'developer'][s % 3]} -->` : ''
    const body = [`## ${kind} ${s + 1}${marker}`, paragraph(s), `### Details of ${kind.toLowerCase()} ${s + 1}`, paragraph(s + 3)]
    if (s % 7 === 2) body.push('```' + Object.keys(CODE)[s % 4] + '\n' + Object.values(CODE)[s % 4] + '\n```')
    if (s % 9 === 4) body.push('- [ ] check the ' + words[s % words.length] + '\n- [x] write it down\n- plain item with a [link to another document](/docs/' + others[s % others.length] + ')')
    if (s % 11 === 6) body.push(`![Architecture diagram ${s}](${PIXEL} "Diagram")`)
    parts.push(body.join('\n\n'))
  }
  parts.splice(5, 0, '## Settings <!-- pellor:operator -->\n\n' + wideTable(60))
  return parts.join('\n\n') + '\n'
}

export function corpus() {
  const docs = {}
  const slugs = Array.from({ length: 40 }, (_, i) => `guide-${String(i + 1).padStart(2, '0')}-${words[i % words.length]}`)
  for (const [i, slug] of slugs.entries()) {
    docs[slug] = `# Guide ${i + 1}: ${sentence(3, i)}\n\n${paragraph(i)}\n\n## For Users\n${paragraph(i + 1)}\n\n## Operations\n${paragraph(i + 2)}\n\n## API\n\`${words[i % words.length]}_id\` and [the manual](/docs/manual-1).\n`
  }
  for (let n = 1; n <= 3; n++) docs[`manual-${n}`] = longDocument(n, slugs)
  docs['long-title'] = `# ${LONG_TITLE}\n\n${paragraph(1)}\n\n## For Users\n${paragraph(2)}\n`
  docs[LONG_SLUG] = `# Long slug\n\n${paragraph(3)}\n`
  const roles = ['user', 'operator', 'developer']
  const comments = Array.from({ length: 109 }, (_, i) => ({
    slug: i < 60 ? 'manual-1' : slugs[i % slugs.length],
    author: i % 4 === 0 ? '' : ['Ada', 'Grace', 'Linus', 'Margaret Hamilton-Smythe of the Operations Guild'][i % 4],
    role: roles[i % 3],
    content: i % 10 === 0 ? paragraph(i) + '\n\n' + paragraph(i + 1) : `Note ${i}: ${sentence(8, i)}.`,
  }))
  return { docs, comments }
}

export async function postComments(base, comments) {
  for (const c of comments) {
    const res = await fetch(`${base}/api/docs/${c.slug}/comments`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ author: c.author, role: c.role, content: c.content }),
    })
    if (res.status !== 201) throw new Error(`comment on ${c.slug}: ${res.status} ${await res.text()}`)
  }
}
