-- wrk script: POST one comment per request to the URL's path (one document's comments),
-- cycling through the three audiences.
local roles = { "user", "operator", "developer" }
local n = 0

request = function()
  n = n + 1
  local body = string.format(
    '{"author":"bench","role":"%s","content":"Load test comment %d: the steps in this section worked as written."}',
    roles[n % 3 + 1], n)
  return wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end
