# Written by the install step: where libqor_client.so.1 was installed.
LIBRARY = "/tmp/bnd/prefix/lib/libqor_client.so.1"
