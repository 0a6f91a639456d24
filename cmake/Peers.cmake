# Real servers on loopback for the tests labelled "peer". Each peer is a CTest fixture: a setup
# test starts it (scripts under tests/peers/) and a cleanup test stops exactly what it started.
# Under /tmp rather than the build tree: the servers drop to their own users, who must be able to
# reach the work directories (a checkout under /root is not searchable), and Unix socket paths
# must stay short.
string(SHA1 peers_key "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${peers_key}" 0 12 peers_key)
set(QUILLMERE_PEERS_DIR /tmp/quillmere-peers-${peers_key} CACHE PATH "Work directories of the test servers")

# quillmere_peer(NAME SCRIPT <script>): fixture "peer-<NAME>".
function(quillmere_peer name)
  cmake_parse_arguments(ARG "" "SCRIPT" "" ${ARGN})
  set(dir ${QUILLMERE_PEERS_DIR}/${name})
  add_test(NAME peer-${name}-start
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/peers/${ARG_SCRIPT} start ${dir})
  add_test(NAME peer-${name}-stop
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/peers/${ARG_SCRIPT} stop ${dir})
  set_tests_properties(peer-${name}-start PROPERTIES FIXTURES_SETUP peer-${name} LABELS peer
                       TIMEOUT 600 RUN_SERIAL TRUE)
  set_tests_properties(peer-${name}-stop PROPERTIES FIXTURES_CLEANUP peer-${name} LABELS peer
                       TIMEOUT 60)
endfunction()

file(GLOB peer_lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/peers/peers.cmake)
foreach(f ${peer_lists})
  include(${f})
endforeach()
