// The IPv4 routing table display shared by route and netstat -r.
#pragma once

// Route flags of the display (the kernel's RTF_* values).
constexpr unsigned RTF_SHOWN4 = 0x3E;
constexpr unsigned RTF_SHOWN6 = 0x1050006;
// "U" (or "!" for a reject route) and the letters of the set bits among SHOWN.
void route_flags_text(unsigned flags, unsigned shown, char out[16]);

// Shows /proc/net/route: names unless NUMERIC; the MTU, window and IRTT
// columns with EXTENDED, else metric, references and use.
void ob_displayroutes(bool numeric, bool extended);
