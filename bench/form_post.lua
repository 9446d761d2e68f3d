-- wrk script: POSTs the urlencoded form BENCH_FORM, with the cookie BENCH_COOKIE when set (a sign-in page
-- posted again and again).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = os.getenv("BENCH_FORM")
local cookie = os.getenv("BENCH_COOKIE")
if cookie and cookie ~= "" then wrk.headers["Cookie"] = cookie end
