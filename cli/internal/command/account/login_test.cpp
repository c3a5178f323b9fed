// Tests of login join here.
