-- wrk script of run_wrk.sh: ExecuteEvent "Bench_Ping" with a new request id every time (or the
-- repeat rule would answer without running), spread over the sessions listed in the file
-- named by WRK_SESSIONS (one id a line; the gSOAP reference takes any id).
local threads = {}
local counter = 0
local sessions = {}
local first, count = 1, 1

function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end

function init(args)
  for line in io.lines(os.getenv("WRK_SESSIONS")) do
    if #line > 0 then table.insert(sessions, line) end
  end
  -- Each thread takes its own slice, so a session seldom has two requests in flight.
  local n = tonumber(os.getenv("WRK_THREADS"))
  local per = math.max(1, math.floor(#sessions / n))
  first = (tid * per) % #sessions + 1
  count = per
end

local head = '<?xml version="1.0" encoding="utf-8"?><SOAP-ENV:Envelope'
  .. ' xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"'
  .. ' xmlns:NS1="urn:SOAPServer_Intf-IIeQIR3Service"><SOAP-ENV:Body><NS1:ExecuteEvent>'

function request()
  counter = counter + 1
  local sid = sessions[first + (counter % count)]
  local body = head .. "<ServerUserID>" .. sid .. "</ServerUserID>"
    .. "<RequestID>T" .. tid .. "-" .. counter .. "</RequestID>"
    .. "<SenderClass></SenderClass><SenderName></SenderName><SenderType></SenderType>"
    .. "<EventName>Bench_Ping</EventName>"
    .. "<EventValues>{&#xD;&#xA;;&#xD;&#xA;Text&#xD;&#xA;ping&#xD;&#xA;;&#xD;&#xA;}&#xD;&#xA;</EventValues>"
    .. "</NS1:ExecuteEvent></SOAP-ENV:Body></SOAP-ENV:Envelope>"
  return wrk.format("POST", "/soap/IIeQIR3Service", {
    ["Content-Type"] = "text/xml; charset=utf-8",
    ["SOAPAction"] = '"urn:SOAPServer_Intf-IIeQIR3Service#ExecuteEvent"',
  }, body)
end

function done(summary, latency, requests)
  io.write(string.format("RESULT %d %.0f %.3f %.3f %d %d\n", summary.requests,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.errors.status, summary.errors.read
      + summary.errors.write + summary.errors.connect + summary.errors.timeout))
end
