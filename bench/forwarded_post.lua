-- wrk script: POSTs the JSON file BENCH_BODY, each request from an address of its own in X-Forwarded-For
-- (the server trusts the loopback proxy), so that per-client request limits count as they do in production.
local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
local body = f:read("*a")
f:close()
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
local sent = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"

request = function()
  sent = sent + 1
  local address = string.format("10.%d.%d.%d", id % 256, math.floor(sent / 256) % 256, sent % 256)
  return wrk.format(nil, nil, { ["X-Forwarded-For"] = address, ["Content-Type"] = "application/json",
                                ["Accept"] = "application/json" }, body)
end
