# lirra_loopback_hp_conf(OUT LIST): the text of a Meshload hp.conf that names
# every service host of LIST (testing/loopback_hosts.json) on loopback, with
# a configuration age that keeps the built-in NAT-detection hosts out. For
# the tests that prepare an engine's folder from CMake; usable from a -P
# script too.
function(lirra_loopback_hp_conf out list)
  file(READ ${list} text)
  string(JSON text REMOVE "${text}" "//")
  string(JSON text SET "${text}" fs update_time 1)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
