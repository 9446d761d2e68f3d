-- wrk script of booking_load_bench.sh. BENCH_MODE "book" posts newcomers' bookings of random starts on the
-- 15-minute grid (08:00 to 19:45) of the next 60 days, each a new person; "slots" reads a random day's free
-- starts. Every request comes from an address of its own behind the trusted proxy, as visitors do, so
-- the routes' limits hold as in production. BENCH_CABINET, BENCH_PRACTITIONERS (ids separated by ","),
-- BENCH_PRESTATION name the seeded records.
local mode = os.getenv("BENCH_MODE")
local cabinet = os.getenv("BENCH_CABINET")
local prestation = os.getenv("BENCH_PRESTATION")
local practitioners = {}
for id in string.gmatch(os.getenv("BENCH_PRACTITIONERS"), "[^,]+") do practitioners[#practitioners + 1] = id end

local counter = 0
local thread_tag = 0

function setup(thread)
  thread_tag = thread_tag + 1
  thread:set("tag", thread_tag)
end

-- Each wrk run (the warm-up, then the measure) starts at another second, which keeps its people new.
local run = ""

function init(args)
  math.randomseed(os.time() * 1000 + (tag or 0) * 7919 + (mode == "book" and 1 or 2))
  run = string.format("%05d", os.time() % 100000)
end

local function day_ahead()
  return os.date("%Y-%m-%d", os.time() + 86400 * math.random(1, 60))
end

request = function()
  counter = counter + 1
  local t = tag or 0
  local n = counter
  local side = (mode == "book") and 1 or 2
  -- An address per request: 10.<side*64+thread>.<n/256%256>.<n%256>, never repeated within a run.
  local address = string.format("10.%d.%d.%d", side * 64 + t, math.floor(n / 256) % 256, n % 256)
  local headers = {["X-Forwarded-For"] = address, ["Accept"] = "application/json"}
  local practitioner = practitioners[math.random(1, #practitioners)]
  if mode == "slots" then
    return wrk.format("GET", string.format("/public/rdv/api/%s/slots?practitioner_id=%s&prestation_id=%s&date=%s",
      cabinet, practitioner, prestation, day_ahead()), headers)
  end
  local minutes = 8 * 60 + 15 * math.random(0, 47)
  local start = string.format("%sT%02d:%02d:00", day_ahead(), math.floor(minutes / 60), minutes % 60)
  local id = string.format("%s%d%07d", run, t % 10, n % 10000000)
  local body = string.format('{"practitioner_id": %s, "prestation_id": %s, "slot_datetime": "%s", "patient_data": ' ..
    '{"nom": "Banc", "prenom": "Visiteur", "date_naissance": "1985-06-01", "sexe": "F", "telephone": "06%s", ' ..
    '"email": "v%s@exemple.fr"}}', practitioner, prestation, start, id, id)
  headers["Content-Type"] = "application/json"
  return wrk.format("POST", "/public/rdv/api/" .. cabinet .. "/book", headers, body)
end
