#pragma once

// The panel holds the cloud service's API key in memory: a core dump of it would write the key to disk. Sets the
// soft limit on core file size to 0, so neither the kernel (a core file) nor a dump handler that honours the limit
// (systemd-coredump, apport) keeps one. Programs the panel starts inherit the limit and may raise it again up to
// the hard limit, which is left as it is.
void forbid_core_dumps();
