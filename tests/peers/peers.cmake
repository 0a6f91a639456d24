# The loopback test servers and one smoke check each, proving that the server came up and
# answers with a certificate from its own CA.
quillmere_peer(dovecot SCRIPT dovecot.sh)
quillmere_peer(cyrus SCRIPT cyrus.sh)
quillmere_peer(smtp SCRIPT smtp.sh)
quillmere_peer(dns SCRIPT dns.sh)
quillmere_peer(scenario SCRIPT scenario.sh)

foreach(peer dovecot cyrus smtp dns scenario)
  add_test(NAME peer-${peer}-smoke
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/peers/smoke.sh ${peer} ${QUILLMERE_PEERS_DIR}/${peer})
  set_tests_properties(peer-${peer}-smoke PROPERTIES FIXTURES_REQUIRED peer-${peer} LABELS peer
                       TIMEOUT 60)
endforeach()

# Radicale: the CalDAV and CardDAV source of the DAV tests.
quillmere_peer(radicale SCRIPT radicale.sh)
