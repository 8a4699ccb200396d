/*
 * Turns an errno value into a fixed sentence through one switch over the listed codes. Each case
 * returns a string literal, so the pointer stays valid for the life of the program and the caller
 * never frees it. Any code not listed falls to the default and gives null, which each caller has
 * to handle itself.
 */
#include "base/errno_text.h"

#include <cerrno>

namespace qv::base {

const char* errnoSentence(int code) {
  switch (code) {
    case EPERM:
      return "操作不被允许。";
    case ENOENT:
      return "找不到指定的文件或文件夹。";
    case ESRCH:
      return "找不到指定的进程。";
    case EINTR:
      return "操作被中断。";
    case EIO:
      return "读写磁盘时发生输入/输出错误。";
    case ENXIO:
      return "设备或地址不存在。";
    case E2BIG:
      return "参数或属性过长。";
    case EBADF:
      return "文件描述符无效。";
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it gets this sentence too.
    case EAGAIN:
      return "资源暂时不可用，请稍后重试。";
    case ENOMEM:
      return "内存不足。";
    case EACCES:
      return "没有访问权限。";
    case EFAULT:
      return "地址无效。";
    case EBUSY:
      return "文件或文件夹正被占用，或已被其他程序更改。";
    case EEXIST:
      return "文件或文件夹已存在。";
    case EXDEV:
      return "不能在不同的磁盘卷之间移动。";
    case ENODEV:
      return "设备不存在。";
    case ENOTDIR:
      return "路径中的某一项不是文件夹。";
    case EISDIR:
      return "目标是一个文件夹。";
    case EINVAL:
      return "参数无效。";
    case ENFILE:
      return "系统打开的文件过多。";
    case EMFILE:
      return "打开的文件过多。";
    case ETXTBSY:
      return "文件正在被执行，无法修改。";
    case EFBIG:
      return "文件过大。";
    case ENOSPC:
      return "磁盘空间不足。";
    case ESPIPE:
      return "无法在此文件中定位。";
    case EROFS:
      return "磁盘为只读。";
    case EMLINK:
      return "链接数过多。";
    case ERANGE:
      return "结果超出允许范围。";
    case ENAMETOOLONG:
      return "文件名或路径过长。";
    case ENOSYS:
      return "系统不支持此功能。";
    case ENOTEMPTY:
      return "文件夹不是空的。";
    case ELOOP:
      return "符号链接层数过多。";
    // On Linux a missing extended attribute is reported as ENODATA, which is why the sentence
    // names attributes as well as data.
    case ENODATA:
      return "找不到所需的数据或属性。";
    case EOVERFLOW:
      return "数值超出可表示的范围。";
    case EILSEQ:
      return "文件名包含无效的字符。";
    // On Linux ENOTSUP has the same value as EOPNOTSUPP and lands here as well.
    case EOPNOTSUPP:
      return "此操作不受支持。";
    case ETIMEDOUT:
      return "操作超时。";
    case ESTALE:
      return "文件句柄已失效。";
    case EUCLEAN:
      return "文件系统已损坏，需要修复。";
    case EDQUOT:
      return "已超出磁盘配额。";
    case ECANCELED:
      return "操作已取消。";
    default:
      return nullptr;
  }
}

}  // namespace qv::base
