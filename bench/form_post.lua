-- wrk script: POSTs the urlencoded form BENCH_FORM, signed in with BENCH_COOKIE and carrying the CSRF token
-- BENCH_CSRF in its header, as a page's form is sent.
wrk.method = "POST"
wrk.body = os.getenv("BENCH_FORM")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = os.getenv("BENCH_COOKIE")
wrk.headers["X-CSRFToken"] = os.getenv("BENCH_CSRF")
