-- wrk script of scripts/bench.sh: every request carries its own X-Request-ID ("w<thread>-<n>"),
-- so the service never has to make ids up. Arguments after "--": method, path, body ("" for
-- none).
-- done() prints one machine-readable line: WRKSTAT rps=... p50_us=... p99_us=... requests=... errors=...

local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local head, tail
local n = 0

function init(args)
  local method = args[1] or "GET"
  local path = args[2] or "/"
  local body = args[3] or ""
  local host = wrk.headers["Host"] or (wrk.host .. ":" .. tostring(wrk.port))
  head = method .. " " .. path .. " HTTP/1.1\r\nHost: " .. host .. "\r\n"
  if body ~= "" then
    head = head .. "Content-Type: application/json\r\nContent-Length: " .. #body .. "\r\n"
  end
  head = head .. "X-Request-ID: w" .. tostring(id) .. "-"
  tail = "\r\n\r\n" .. body
end

function request()
  n = n + 1
  return head .. n .. tail
end

function done(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  io.write(string.format("WRKSTAT rps=%.1f p50_us=%d p99_us=%d requests=%d errors=%d duration_s=%.2f\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, errors, summary.duration / 1e6))
end
