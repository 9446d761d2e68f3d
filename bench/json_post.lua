-- wrk script: POSTs the JSON files named in BENCH_BODIES (separated by ':') in turn, signed in with
-- BENCH_COOKIE and carrying the CSRF token BENCH_CSRF in its header, as the editor's script does.
local bodies = {}
for path in string.gmatch(os.getenv("BENCH_BODIES"), "[^:]+") do
  local f = assert(io.open(path, "rb"))
  bodies[#bodies + 1] = f:read("*a")
  f:close()
end
local sent = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Cookie"] = os.getenv("BENCH_COOKIE")
wrk.headers["X-CSRFToken"] = os.getenv("BENCH_CSRF")

request = function()
  sent = sent + 1
  return wrk.format(nil, nil, nil, bodies[(sent - 1) % #bodies + 1])
end
