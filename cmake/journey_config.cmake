# Writes OUT: the packaged configuration IN with the update endpoint ENDPOINT
# and the key line of the minisign public key file PUB.
file(READ "${IN}" text)
file(STRINGS "${PUB}" lines)
list(GET lines 1 key)
string(JSON text SET "${text}" plugins updater endpoints "[\"${ENDPOINT}\"]")
string(JSON text SET "${text}" plugins updater pubkey "\"${key}\"")
file(WRITE "${OUT}" "${text}")
