// Tests of identity join here.
