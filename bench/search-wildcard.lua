-- wrk script: the costliest search a client can send, "w* " 166 times over (498 bytes), on
-- every connection; done() prints how many answers were 200 and how many 503.
local q = string.rep("w*%20", 166)
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init()
  ok, busy, other = 0, 0, 0
end

request = function()
  return wrk.format("GET", "/api/search?q=" .. q)
end

response = function(status)
  if status == 200 then
    ok = ok + 1
  elseif status == 503 then
    busy = busy + 1
  else
    other = other + 1
  end
end

function done()
  local a, b, c = 0, 0, 0
  for _, t in ipairs(threads) do
    a = a + t:get("ok")
    b = b + t:get("busy")
    c = c + t:get("other")
  end
  io.write(string.format("answers 200 %d 503 %d other %d\n", a, b, c))
end
