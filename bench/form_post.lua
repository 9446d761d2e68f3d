-- wrk script: POSTs the urlencoded form BENCH_FORM, with the cookie BENCH_COOKIE and the CSRF token
-- BENCH_CSRF in its header when they are set (a sign-in page posted again and again, or a page's form).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = os.getenv("BENCH_FORM")
local cookie = os.getenv("BENCH_COOKIE")
if cookie and cookie ~= "" then wrk.headers["Cookie"] = cookie end
local csrf = os.getenv("BENCH_CSRF")
if csrf and csrf ~= "" then wrk.headers["X-CSRFToken"] = csrf end
