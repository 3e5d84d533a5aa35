-- wrk script of run_wrk.sh: the gateway's "information" envelope read from the file named by
-- WRK_BODY, posted as it stands (the gateway has no repeat rule).
local body
local threads = {}
wrong = 0

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local f = assert(io.open(os.getenv("WRK_BODY"), "rb"))
  body = f:read("*a")
  f:close()
end

function request()
  return wrk.format("POST", "/soap/IIPMSGateway", {
    ["Content-Type"] = "text/xml; charset=utf-8",
    ["SOAPAction"] = '"urn:SOAPServer_Intf-IIPMSGateway#information"',
  }, body)
end

-- A 200 whose answer does not name the last validation is counted as wrong.
function response(status, headers, body)
  if status == 200 and not string.find(body, "V-10", 1, true) then
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local bad = 0
  for _, thread in ipairs(threads) do bad = bad + thread:get("wrong") end
  io.write(string.format("RESULT %d %.0f %.3f %.3f %d %d\n", summary.requests,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.errors.status, summary.errors.read
      + summary.errors.write + summary.errors.connect + summary.errors.timeout + bad))
end
