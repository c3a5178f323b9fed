// Tests of billing join here.
