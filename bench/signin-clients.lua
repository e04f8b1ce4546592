-- Each request from another of 64 client addresses (X-Forwarded-For, the server trusting
-- loopback as its proxy), so that no one client's share of the sign-in bounds is the limit.
local n = 0
request = function()
  n = n + 1
  wrk.headers["X-Forwarded-For"] = "198.51.100." .. (n % 64 + 1)
  return wrk.format()
end
