# cmake -DPAGE=FILE -DTRIPLET=TRIPLET -P generic-page.cmake
# Writes this build's library folder as /usr/lib/<triplet> where the man page FILE gives it from
# the tool's --help (help2man spells its hyphens \-), so that the page is the same file in the
# kit of every architecture. The sections from the include file, written by hand, are kept.
file(READ ${PAGE} text)
string(REPLACE "-" "\\-" escaped "${TRIPLET}")
string(REPLACE "/lib/${escaped}/" "/lib/<triplet>/" text "${text}")
file(WRITE ${PAGE} "${text}")
