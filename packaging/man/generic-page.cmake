# cmake -DPAGE=FILE -DTRIPLET=TRIPLET -P generic-page.cmake
# Writes this build's library folder in the man page FILE as /usr/lib/<triplet>, in the plain and
# the roff-escaped (\-) spelling help2man gives it, so that the page is the same file in the kit
# of every architecture.
file(READ ${PAGE} text)
string(REPLACE "-" "\\-" escaped "${TRIPLET}")
string(REPLACE "/lib/${escaped}/" "/lib/<triplet>/" text "${text}")
string(REPLACE "/lib/${TRIPLET}/" "/lib/<triplet>/" text "${text}")
file(WRITE ${PAGE} "${text}")
