# View file of the tests.
# Field lines: TYPE CNAME FBNAME COUNT FLAG SIZE NULL ('-' for none / zero).

# The record of the examples: one of every type, a two-occurrence carray and
# an array field whose NULL value is not zero (for the trailing-NULL rule).
VIEW UBTESTVIEW2
#type   cname      fbname          count  flag  size  null
short   tshort1    T_SHORT_FLD     1      -     -     -
long    tlong1     T_LONG_FLD      1      -     -     -
char    tchar1     T_CHAR_FLD      1      -     -     -
float   tfloat1    T_FLOAT_FLD     1      -     -     -
double  tdouble1   T_DOUBLE_FLD    1      -     -     -
string  tstring1   T_STRING_FLD    1      -     15    -
carray  tcarray1   T_CARRAY_FLD    2      -     2     -
short   tshortarr  T_SHORT_2_FLD   4      -     -     -1
END

# Every type with non-zero NULL values and arrays, for the NULL rule and the
# record layout.
VIEW UBTESTVIEW1
#type   cname      fbname          count  flag  size  null
short   tshort1    T_SHORT_FLD     1      -     -     2000
short   tshort2    T_SHORT_2_FLD   2      -     -     -1
long    tlong1     T_LONG_FLD      1      -     -     0
long    tlong2     T_LONG_2_FLD    3      -     -     -5
char    tchar1     T_CHAR_FLD      1      -     -     'A'
char    tchar2     T_CHAR_2_FLD    2      -     -     '\n'
float   tfloat1    T_FLOAT_FLD     1      -     -     -1.5
float   tfloat2    T_FLOAT_2_FLD   2      -     -     -
double  tdouble1   T_DOUBLE_FLD    2      -     -     55.5
string  tstring1   T_STRING_FLD    3      -     20    "NULL VAL"
string  tstring2   T_STRING_2_FLD  1      -     6     -
carray  tcarray1   T_CARRAY_FLD    1      -     10    "\x01\x02"
carray  tcarray2   T_CARRAY_2_FLD  2      -     3     -
END

# A small record, for views held inside UBF buffers.
VIEW UBTESTVIEW3
#type   cname      fbname          count  flag  size  null
long    tlong1     T_LONG_FLD      1      -     -     -
string  tstring1   T_STRING_FLD    2      -     10    -
END
