-- Searches for bench/search.sh: common and rare words, two-word queries, a phrase and a word
-- typed half-way, for every audience and for each one, in turn on every connection.
local queries = {
  "deploy", "restore+backup", "dashboard+export", "kalo", "timeout+retry", "%22service+answer%22",
  "mine", "zitaru", "session+cookie", "monitor+alert", "schema+contract", "queue+worker", "dashb",
}
local audiences = { "", "&audience=user", "&audience=operator", "&audience=developer" }
local n = 0

request = function()
  n = n + 1
  local q = queries[(n % #queries) + 1]
  local a = audiences[(n % #audiences) + 1]
  return wrk.format("GET", "/api/search?q=" .. q .. a)
end
