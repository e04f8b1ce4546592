-- wrk script: POST comments spread over 64 documents ("bench-spread-0" .. "bench-spread-63"),
-- so that requests for different slugs can proceed in parallel under their own locks.
local roles = { "user", "operator", "developer" }
local slugs = 64
local n = 0
local threads = 0

-- Runs once per wrk thread, in the main Lua state, before the threads start: each thread
-- gets its own number (math.random is not seeded per thread, so it cannot tell them apart).
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

function init(args)
  -- Each wrk thread has its own Lua state; start them at different slugs. Several wrk
  -- instances at once (one per pellor process) pass different offsets (wrk ... -- 16), so
  -- that they do not walk the slugs in step.
  n = id * 17 + (tonumber(args[1]) or 0)
end

request = function()
  n = n + 1
  local path = string.format("/api/docs/bench-spread-%d/comments", n % slugs)
  local body = string.format(
    '{"author":"bench","role":"%s","content":"Load test comment %d spread over %d documents."}',
    roles[n % 3 + 1], n, slugs)
  return wrk.format("POST", path, { ["Content-Type"] = "application/json" }, body)
end
