-- Sends DEPTH requests back to back on each connection (default 16), so that
-- the server, not the client's round trips, sets the pace.
init = function(args)
  local depth = tonumber(args[1]) or 16
  local r = {}
  for i = 1, depth do
    r[i] = wrk.format("GET", "/")
  end
  req = table.concat(r)
end

request = function()
  return req
end

-- wrk's own table can print 0 for the 99th percentile; count it here from
-- the raw histogram (one bucket per microsecond).
done = function(summary, latency, requests)
  local total, top = 0, latency.max
  for i = 0, top do
    total = total + latency[i]
  end
  local seen, want = 0, total * 0.99
  for i = 0, top do
    seen = seen + latency[i]
    if seen >= want then
      io.write(string.format("p99_us %d\n", i))
      return
    end
  end
end
