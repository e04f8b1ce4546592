// The slug of a new document's title, which the new-document form shows as its file name:
// lower case, accented and special Latin letters folded to their plain letter (LATIN_FOLD),
// every run of other characters one "-" and none at either end, at most 120 characters. The
// server names the file it creates by the same rules; testdata/slugs.json holds the cases
// both must agree on.

const MAX_SLUG = 120

// Accented and special lower-case Latin letters and the plain letter each folds to.
const FOLDS: Record<string, string> = {
  a: 'áàâäãåāăą',
  c: 'çćčĉċ',
  d: 'ďđ',
  e: 'éèêëēėęě',
  g: 'ğĝġģ',
  i: 'íìîïīįı',
  j: 'ĵ',
  k: 'ķ',
  l: 'łľĺ',
  n: 'ñńň',
  o: 'óòôöõøōő',
  r: 'ŕř',
  s: 'śšşșß',
  t: 'þť',
  u: 'úùûüūůű',
  w: 'ŵ',
  y: 'ýÿŷ',
  z: 'źżž',
}

export const LATIN_FOLD: ReadonlyMap<string, string> = new Map(
  Object.entries(FOLDS).flatMap(([to, from]) => [...from].map((c): [string, string] => [c, to])),
)

// One character's lower-case form, one character to one character: where the full mapping
// gives more (İ becomes i and a combining dot), the first is the simple mapping.
function lowerChar(c: string): string {
  const lower = c.toLowerCase()
  return lower.length === c.length ? lower : String.fromCodePoint(lower.codePointAt(0)!)
}

export function slugify(title: string): string {
  let out = ''
  let pending = true // a separator was seen, or nothing written yet
  for (const ch of title) {
    let c = lowerChar(ch)
    c = LATIN_FOLD.get(c) ?? c
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c
      pending = false
    } else {
      if (!pending) out += '-'
      pending = true
    }
  }
  out = out.replace(/-+$/, '')
  if (out.length > MAX_SLUG) out = out.slice(0, MAX_SLUG).replace(/-+$/, '')
  return out
}
