-- wrk script: POST comments spread over 64 documents, each from another client address named
-- in X-Forwarded-For (pellor trusting 127.0.0.1 as a proxy), so that the rate limiter makes a
-- bucket per request.
local roles = { "user", "operator", "developer" }
local n = 0
local threads = 0

function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

function init(args)
  n = id * 1000003
end

request = function()
  n = n + 1
  local addr = string.format("10.%d.%d.%d", math.floor(n / 65536) % 256, math.floor(n / 256) % 256, n % 256)
  local path = string.format("/api/docs/bench-spread-%d/comments", n % 64)
  local body = string.format('{"author":"bench","role":"%s","content":"Load test comment %d."}', roles[n % 3 + 1], n)
  return wrk.format("POST", path, { ["Content-Type"] = "application/json", ["X-Forwarded-For"] = addr }, body)
end
