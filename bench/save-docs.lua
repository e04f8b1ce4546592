-- wrk script: document saves as fast as they are answered, each wrk thread over 25 documents
-- of its own ("bench-save-<thread>-<k>"), each save about 4 KB with a word that changes every
-- time, so that every save is indexed anew.
local threads = 0
local body_text = string.rep("The service answers requests and the operators deploy it again. ", 60)

function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

function init()
  n = 0
end

request = function()
  n = n + 1
  local path = string.format("/api/docs/bench-save-%d-%d", id, n % 25)
  local body = string.format(
    '{"title":"Bench save %d","content":"# Bench save %d\\n\\n## Deployment\\n%s savedword%dx%d\\n"}',
    n, n, body_text, id, n)
  return wrk.format("POST", path, { ["Content-Type"] = "application/json" }, body)
end
