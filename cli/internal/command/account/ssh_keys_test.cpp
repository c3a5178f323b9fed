// Tests of ssh_keys join here.
