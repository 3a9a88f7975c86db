-- Wireshark dissector for the packet captures that `lumetra pcap` writes.
--
-- A capture has link type 147 (DLT_USER0). Each packet is a 12-byte header
-- (version, kind, sending mote, simulation time in ticks) followed by the
-- 44-byte packet record of the simulated mote, both little-endian. The
-- record's data are decoded by active message type: readings (17) and
-- route updates (250) with their multi-hop header, flooded commands (18);
-- a packet of any other type (a node image's own) shows its type and bytes.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/, or name it on
-- the command line: tshark -X lua_script:tools/wireshark/varnel.lua -r FILE
--
-- Fields are named varnel.*, for example varnel.mh.origin, varnel.route.parent,
-- varnel.reading.value, varnel.cmd.name; `tshark -G fields | grep varnel.`
-- lists them all.

local varnel = Proto("varnel", "Varnel mote packet")

local HEADER_LENGTH = 12
local RECORD_LENGTH = 44
local DATA_OFFSET = HEADER_LENGTH + 5  -- `data` in the packet record
local DATA_LENGTH = 29
local MULTIHOP_HEADER_LENGTH = 7
local ROUTE_HEADER_LENGTH = 3
local ROUTE_ENTRY_LENGTH = 3
local READING_LENGTH = 7
local BCAST_HEADER_LENGTH = 2

local AM_QUORLMSG = 17
local AM_QUORLCMDMSG = 18
local AM_MULTIHOPMSG = 250

local BCAST_ADDR = 65535
local UART_ADDR = 126
local NO_HOPS = 255         -- hop count of a mote without a parent
local NO_ROUTE_PARENT = 255 -- parent in a route update of a mote without one
local NO_PARENT = 65535     -- parent in a reading of a mote without one

local CMD_SETRATE = 2
local CMD_FOCUS = 5

local kinds = { [0] = "radio", [1] = "serial" }
local am_types = { [AM_QUORLMSG] = "reading", [AM_QUORLCMDMSG] = "flooded command",
                   [AM_MULTIHOPMSG] = "route update" }
local commands = { [0] = "reading", [1] = "rootbeacon", [2] = "setrate", [3] = "sleep",
                   [4] = "wakeup", [5] = "focus", [6] = "unfocus" }

local f = varnel.fields
-- The capture's header.
f.version = ProtoField.uint8("varnel.version", "Capture record version")
f.kind = ProtoField.uint8("varnel.kind", "Kind", base.DEC, kinds)
f.mote = ProtoField.uint16("varnel.mote", "Sending mote")
f.ticks = ProtoField.int64("varnel.ticks", "Simulation time (ticks, 4,000,000 a second)")
f.seconds = ProtoField.double("varnel.seconds", "Simulation time (seconds)")
-- The packet record.
f.addr = ProtoField.uint16("varnel.addr", "Destination address")
f.type = ProtoField.uint8("varnel.type", "Active message type", base.DEC, am_types)
f.group = ProtoField.uint8("varnel.group", "Group")
f.length = ProtoField.uint8("varnel.length", "Data length")
f.data = ProtoField.bytes("varnel.data", "Data")
f.crc = ProtoField.uint16("varnel.crc", "CRC", base.HEX)
f.strength = ProtoField.uint16("varnel.strength", "Signal strength")
f.ack = ProtoField.uint8("varnel.ack", "Acknowledged")
f.padding = ProtoField.uint8("varnel.padding", "Padding", base.HEX)
f.time = ProtoField.uint16("varnel.time", "Radio time stamp (low 16 bits of the radio's time)")
f.send_security = ProtoField.uint8("varnel.send_security", "Send security mode")
f.receive_security = ProtoField.uint8("varnel.receive_security", "Receive security mode")
-- The multi-hop header of readings and route updates.
f.mh_source = ProtoField.uint16("varnel.mh.source", "Sender of this hop")
f.mh_origin = ProtoField.uint16("varnel.mh.origin", "Origin")
f.mh_seqno = ProtoField.int16("varnel.mh.seqno", "Sequence number")
f.mh_hopcount = ProtoField.uint8("varnel.mh.hopcount", "Hop count")
-- Route updates.
f.route_parent = ProtoField.uint16("varnel.route.parent", "Parent")
f.route_entries = ProtoField.uint8("varnel.route.entries", "Link estimates")
f.route_est = ProtoField.bytes("varnel.route.est", "Link estimate")
f.route_est_id = ProtoField.uint16("varnel.route.est.id", "Neighbour")
f.route_est_receive = ProtoField.uint8("varnel.route.est.receive", "Receive estimate (of 255)")
-- Readings.
f.reading_type = ProtoField.uint8("varnel.reading.type", "Message type", base.DEC, commands)
f.reading_value = ProtoField.uint16("varnel.reading.value", "Reading")
f.reading_parent = ProtoField.uint16("varnel.reading.parent", "Origin's parent")
f.reading_origin = ProtoField.uint16("varnel.reading.origin", "Taken by")
-- Flooded commands.
f.cmd_seqno = ProtoField.int16("varnel.cmd.seqno", "Flood sequence number")
f.cmd_type = ProtoField.uint8("varnel.cmd.type", "Command", base.DEC, commands)
f.cmd_name = ProtoField.string("varnel.cmd.name", "Command name")
f.cmd_rate = ProtoField.uint32("varnel.cmd.rate", "New rate (timer ticks, 1024 a second)")
f.cmd_focus = ProtoField.uint16("varnel.cmd.focus", "Focus on mote")

local e_short = ProtoExpert.new("varnel.short", "Packet cut short", expert.group.MALFORMED, expert.severity.ERROR)
local e_version = ProtoExpert.new("varnel.version.unknown", "Unknown capture record version",
                                  expert.group.UNDECODED, expert.severity.WARN)
local e_length = ProtoExpert.new("varnel.length.large", "Data length above 29", expert.group.MALFORMED,
                                 expert.severity.WARN)
local e_entries = ProtoExpert.new("varnel.route.entries.large", "More link estimates announced than fit",
                                  expert.group.MALFORMED, expert.severity.WARN)
varnel.experts = { e_short, e_version, e_length, e_entries }

local function address_text(addr)
  if addr == BCAST_ADDR then return "all" end
  if addr == UART_ADDR then return "serial" end
  return tostring(addr)
end

-- "01 02 03" for the bytes of `range`.
local function hex_bytes(range)
  local out = {}
  for i = 0, range:len() - 1 do out[#out + 1] = string.format("%02x", range(i, 1):uint()) end
  return table.concat(out, " ")
end

local function hops_text(hops)
  if hops == NO_HOPS then return "none" end
  return tostring(hops)
end

local function plural(n, word)
  if n == 1 then return n .. " " .. word end
  return n .. " " .. word .. "s"
end

-- The multi-hop header at `d` (the record's data); its fields.
local function dissect_multihop(d, tree)
  local t = tree:add(d(0, MULTIHOP_HEADER_LENGTH), "Multi-hop header")
  local h = {
    source = d(0, 2):le_uint(),
    origin = d(2, 2):le_uint(),
    seqno = d(4, 2):le_int(),
    hops = d(6, 1):uint(),
  }
  t:add_le(f.mh_source, d(0, 2))
  t:add_le(f.mh_origin, d(2, 2))
  t:add_le(f.mh_seqno, d(4, 2))
  local hi = t:add(f.mh_hopcount, d(6, 1))
  if h.hops == NO_HOPS then hi:append_text(" (none: no parent)") end
  return h
end

-- A route update in the multi-hop payload `q` of `left` bytes.
local function dissect_route(q, left, h, tree)
  local t = tree:add(q(0, left), "Route update")
  local parent = q(0, 2):le_uint()
  local pi = t:add_le(f.route_parent, q(0, 2))
  if parent == NO_ROUTE_PARENT then pi:append_text(" (none)") end
  local entries = q(2, 1):uint()
  local ei = t:add(f.route_entries, q(2, 1))
  local shown = 0
  for i = 0, entries - 1 do
    local at = ROUTE_HEADER_LENGTH + ROUTE_ENTRY_LENGTH * i
    if at + ROUTE_ENTRY_LENGTH > left then break end
    local id = q(at, 2):le_uint()
    local est = q(at + 2, 1):uint()
    local et = t:add(f.route_est, q(at, ROUTE_ENTRY_LENGTH))
    et:set_text(string.format("Link estimate: neighbour %d, receive estimate %d", id, est))
    et:add_le(f.route_est_id, q(at, 2))
    et:add(f.route_est_receive, q(at + 2, 1))
    shown = shown + 1
  end
  if shown < entries then
    ei:add_proto_expert_info(e_entries, string.format("%d link estimates announced, %d fit in the packet",
                                                      entries, shown))
  end
  local parent_text = h.hops == NO_HOPS and "none" or tostring(parent)
  return string.format("route update of mote %d: parent %s, hops %s, %s (seqno %d)", h.source, parent_text,
                       hops_text(h.hops), plural(shown, "link estimate"), h.seqno)
end

-- A reading in the multi-hop payload `q`.
local function dissect_reading(q, h, addr, tree)
  local t = tree:add(q(0, READING_LENGTH), "Reading")
  t:add(f.reading_type, q(0, 1))
  t:add_le(f.reading_value, q(1, 2))
  local parent = q(3, 2):le_uint()
  local pi = t:add_le(f.reading_parent, q(3, 2))
  if parent == NO_PARENT then pi:append_text(" (none)") end
  t:add_le(f.reading_origin, q(5, 2))
  local parent_text = parent == NO_PARENT and "none" or tostring(parent)
  return string.format("reading %d of mote %d, hop by %d to %s (seqno %d, hops %s, parent %s)", q(1, 2):le_uint(),
                       h.origin, h.source, address_text(addr), h.seqno, hops_text(h.hops), parent_text)
end

-- A flooded command in the record's data `d` of `n` bytes.
local function dissect_command(d, n, tree)
  local t = tree:add(d(0, n), "Flooded command")
  local seqno = d(0, 2):le_int()
  t:add_le(f.cmd_seqno, d(0, 2))
  local c = d(BCAST_HEADER_LENGTH, 1):uint()
  t:add(f.cmd_type, d(BCAST_HEADER_LENGTH, 1))
  local name = commands[c] or ("command " .. c)
  t:add(f.cmd_name, d(BCAST_HEADER_LENGTH, 1), name):set_generated()
  local args = BCAST_HEADER_LENGTH + 1
  if c == CMD_SETRATE and n >= args + 4 then
    t:add_le(f.cmd_rate, d(args, 4))
    return string.format("flooded %s %d (flood seqno %d)", name, d(args, 4):le_uint(), seqno)
  elseif c == CMD_FOCUS and n >= args + 2 then
    t:add_le(f.cmd_focus, d(args, 2))
    return string.format("flooded %s %d (flood seqno %d)", name, d(args, 2):le_uint(), seqno)
  end
  return string.format("flooded %s (flood seqno %d)", name, seqno)
end

-- The record's data: what the layers above put there, decoded as far as
-- the record's length (at most 29) reaches. Returns the summary for the
-- info column, or nil when the data are not of a known kind.
local function dissect_data(tvb, am_type, addr, n, tree)
  if n == 0 then return nil end
  local d = tvb(DATA_OFFSET, n)
  if (am_type == AM_QUORLMSG or am_type == AM_MULTIHOPMSG) and n >= MULTIHOP_HEADER_LENGTH then
    local h = dissect_multihop(d, tree)
    local left = n - MULTIHOP_HEADER_LENGTH
    if left == 0 then return nil end
    local q = d(MULTIHOP_HEADER_LENGTH, left)
    if am_type == AM_QUORLMSG and left >= READING_LENGTH and q(0, 1):uint() == 0 then
      return dissect_reading(q, h, addr, tree)
    elseif am_type == AM_MULTIHOPMSG and left >= ROUTE_HEADER_LENGTH then
      return dissect_route(q, left, h, tree)
    end
  elseif am_type == AM_QUORLCMDMSG and n >= BCAST_HEADER_LENGTH + 1 then
    return dissect_command(d, n, tree)
  end
  return nil
end

function varnel.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len == 0 then return 0 end
  pinfo.cols.protocol = "Varnel"
  local root = tree:add(varnel, tvb())
  root:add(f.version, tvb(0, 1))
  if tvb(0, 1):uint() ~= 1 then
    root:add_proto_expert_info(e_version)
    pinfo.cols.info = "capture record version " .. tvb(0, 1):uint()
    return len
  end
  if len < HEADER_LENGTH + RECORD_LENGTH then
    root:add_proto_expert_info(e_short, string.format("%d bytes, a packet has %d", len,
                                                      HEADER_LENGTH + RECORD_LENGTH))
    pinfo.cols.info = "packet cut short"
    return len
  end

  local kind = tvb(1, 1):uint()
  local mote = tvb(2, 2):le_uint()
  root:add(f.kind, tvb(1, 1))
  root:add_le(f.mote, tvb(2, 2))
  local ticks = tvb(4, 8):le_int64()
  root:add_le(f.ticks, tvb(4, 8))
  root:add(f.seconds, tvb(4, 8), ticks:tonumber() / 4000000):set_generated()

  local r = tvb(HEADER_LENGTH, RECORD_LENGTH)
  local rt = root:add(r, "Packet record")
  local addr = r(0, 2):le_uint()
  local ai = rt:add_le(f.addr, r(0, 2))
  if addr == BCAST_ADDR then ai:append_text(" (broadcast)") elseif addr == UART_ADDR then ai:append_text(" (serial port)") end
  local am_type = r(2, 1):uint()
  rt:add(f.type, r(2, 1))
  rt:add(f.group, r(3, 1))
  local length = r(4, 1):uint()
  local li = rt:add(f.length, r(4, 1))
  if length > DATA_LENGTH then li:add_proto_expert_info(e_length) end
  local n = math.min(length, DATA_LENGTH)
  local di = rt:add(f.data, r(5, DATA_LENGTH))
  local summary = dissect_data(tvb, am_type, addr, n, di)
  rt:add_le(f.crc, r(34, 2))
  rt:add_le(f.strength, r(36, 2))
  rt:add(f.ack, r(38, 1))
  rt:add(f.padding, r(39, 1))
  rt:add_le(f.time, r(40, 2))
  rt:add(f.send_security, r(42, 1))
  rt:add(f.receive_security, r(43, 1))

  if not summary then
    -- A packet of a kind not decoded here (an image's own types): its type
    -- and the bytes of its data.
    summary = string.format("packet of type %d to %s, %d bytes", am_type, address_text(addr), length)
    if n > 0 then summary = summary .. ": " .. hex_bytes(r(5, n)) end
  end
  local kind_text = kinds[kind] or ("kind " .. kind)
  root:set_text(string.format("Varnel %s packet from mote %d to %s", kind_text, mote, address_text(addr)))
  pinfo.cols.src = tostring(mote)
  pinfo.cols.dst = address_text(addr)
  if kind == 1 then summary = "serial: " .. summary end
  pinfo.cols.info = summary
  return len
end

-- Link type 147 (DLT_USER0) is Wireshark's "User 0" encapsulation.
local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, varnel)
