// Every text of the console in English and Chinese. The browser's language chooses first; a
// signed-in user's choice is kept with the user and follows them to every browser.
const texts = {
  en: {
    title: 'Quenwick console', loggerName: 'Name', signIn: 'Sign in', signOut: 'Sign out', name: 'Name',
    password: 'Password', wrongSignIn: 'Name or password is wrong.',
    throttled: 'Too many failed sign-ins. Try again in {0} s.',
    loggers: 'Loggers', audit: 'Audit trail', account: 'Account', search: 'Search',
    all: 'All', offline: 'Offline', inAlarm: 'In alarm', rs485: 'RS485', network: 'Network',
    serial: 'Serial number', link: 'Link', state: 'State', online: 'Online',
    lastSeen: 'last seen {0}', never: 'never seen', readings: 'Readings', battery: 'Battery',
    power: 'Power', external: 'external', batteryOnly: 'battery', register: 'Register a logger',
    remove: 'Remove', removeAsk: 'Remove logger {0}? Its readings stay in the database.',
    save: 'Save', waiting: 'Waiting for the server to write it into the logger.',
    last24h: 'Last 24 h', last7d: '7 days', last30d: '30 days', from: 'From', to: 'To',
    show: 'Show', csv: 'Download CSV', statistics: 'Statistics', channel: 'Channel',
    minimum: 'Minimum', maximum: 'Maximum', mean: 'Mean', above: 'Time above', below: 'Time below',
    mkt: 'Mean kinetic temperature', count: 'Readings', time: 'Time', more: 'More',
    settings: 'Settings', high: 'High limit', low: 'Low limit', offset: 'Offset', unit: 'Unit',
    refresh: 'Refresh (s)', record: 'Record interval (s)', alarmInterval: 'Alarm interval',
    alarmDelay: 'Alarm delay', apn: 'APN', serverAddress: 'Server address', saved: 'Saved.',
    user: 'User', address: 'Address', action: 'Action', target: 'Target', oldValue: 'Old',
    newValue: 'New', filter: 'Filter', sessions: 'Active sessions', endOthers: 'End the other sessions',
    current: 'this one', changePassword: 'Change password', oldPassword: 'Old password',
    newPassword: 'New password', changed: 'Changed.', failed: 'Failed: {0}', noData: 'No readings in this range.',
    language: '中文', loggerCount: '{0} of {1} loggers', created: 'Signed in', seen: 'Last request', users: 'Users', role: 'Role',
    lastSignIn: 'Last sign-in', addUser: 'Add user', disable: 'Disable', enable: 'Enable',
    disabled: 'disabled', tokens: 'API tokens', label: 'Label', madeAt: 'Made', makeToken: 'Make a token',
    tokenOnce: 'Copy this token now; it is not shown again:', revoke: 'Revoke', revoked: 'revoked',
    role_viewer: 'viewer', role_operator: 'operator', role_admin: 'admin', duration: '{0} h {1} min',
    areas: 'Areas', recipients: 'Alarm recipients', areaName: 'Area name', inMail: 'Name in alarm mails',
    newArea: 'New area', editArea: 'Edit area {0}', newRecipient: 'New recipient', editRecipient: 'Edit recipient {0}',
    cancel: 'Cancel', edit: 'Edit', mobile: 'Mobile', email: 'E-mail', notes: 'Alarm e-mail',
    removeAreaAsk: 'Remove area {0}? Its recipients stop getting its alarms.', removeRecipientAsk: 'Remove recipient {0}?',
    unknownLoggers: 'removed loggers {0}', mailOk: 'sent', noTestMail: 'the SMTP dialog\'s test e-mail skips this address',
    skip_noName: 'not sent: no name', skip_noArea: 'not sent: no area', skip_noEmail: 'not sent: no address',
    skip_badEmail: 'not sent: the address has characters the server does not send to',
    reports: 'Reports', reportHint: 'Request a report from a logger\'s page; the server renders it as a PDF.',
    requested: 'Requested', period: 'Period', reportPending: 'pending ({0} %)', report_finished: 'finished',
    report_failed: 'failed: the server could not render it (see its event log)', download: 'Download PDF',
    'reportFailed_missing-fields': 'failed: the request lacks its period, or the logger a temperature unit',
    'reportFailed_read-failed': 'failed: the server could not read the readings from the database',
    'reportFailed_no-readings': 'failed: the period holds no reading',
    'reportFailed_write-failed': 'failed: the server could not write the file',
    serverSaid: 'The server said: {0}',
    noReports: 'No reports requested.', requestReport: 'Request a PDF report of this range', reportRequested: 'Report requested: see Reports.',
    alarms: 'Alarms', unacknowledgedOnly: 'Not acknowledged', acknowledge: 'Acknowledge', comment: 'Comment (required)',
    acknowledgedBy: 'Acknowledged by {0}: {1}', mail_sent: 'e-mail sent', mail_failed: 'e-mail failed', mail_queued: 'e-mail queued',
    noAlarms: 'No alarms.', noOpenAlarms: 'Every alarm has been acknowledged.', unacknowledged: '{0} alarms not acknowledged',
    openAlarms: '{0} alarm events are not acknowledged.', seeAlarms: 'See the alarms',
    alarmPhones: 'SMS alarm numbers written into the logger: {0}', noAlarmPhones: 'No SMS alarm numbers: no recipient with a mobile looks after an area of this logger.',
    server: 'Server', unknown: 'unknown', yes: 'yes', no: 'no', up: 'up', down: 'down',
    metricsAt: 'Read from the server\'s metrics endpoint at {0}.', metricsOff: 'The server has no metrics endpoint ([METRICS] LISTEN in Quenwick.ini).',
    serverRunning: 'Running', serverSince: 'Started', serverDatabase: 'Database', serverSerial: 'RS485 loggers',
    serverNetwork: 'Network loggers', serverAlarm: 'Channel in alarm', serverReadings: 'Readings stored since the start',
    serverHeld: 'Rows held for the database', serverQueue: 'Database writes waiting', serverEmails: 'Alarm e-mails',
    serverReports: 'Reports', serverErrors: 'Failures since the start', linkDown: 'not open',
    connectedOf: '{0} of {1} answering', emailFigures: '{0} queued, {1} sent, {2} failed since the start',
    reportFigures: '{0} pending, {1} finished, {2} failed since the start',
    errorFigures: '{0} readings dropped, {1} e-mails failed, {2} reports failed',
    serverHint: 'The figures refresh every 10 s. "unknown": the server did not answer.',
    testMail: 'Send a test e-mail', testMailQueued: 'Test e-mail for {0} queued for {1} recipients; waiting for the server to send it…',
    testMailSent: 'Test e-mail for {0}: the server sent it to {1} recipients.',
    testMailFailed: 'Test e-mail for {0}: the server could not send it: {1}',
    testMailStill: 'Test e-mail for {0} is still queued: the server sends queued e-mail one a second. Is it running and does it reach the database?',
    testMailNobody: 'No recipient of {0} gets alarm e-mail: add one with a name and a valid address.',
    testMailWait: 'One test e-mail per area a minute: try again in {0} s.',
    signTitle: 'Sign this change', signHint: 'This site records who made each change and why: give the reason and your password again.',
    signReason: 'Reason', signPassword: 'Your password', signOk: 'Sign', signCancelled: 'not signed, nothing changed',
    signedReason: 'Reason', reauthenticated: '{0} (password given again)',
  },
  zh: {
    title: 'Quenwick 控制台', loggerName: '名称', signIn: '登录', signOut: '退出', name: '用户名', password: '密码',
    wrongSignIn: '用户名或密码错误。', throttled: '登录失败次数过多，请 {0} 秒后再试。',
    loggers: '记录仪', audit: '审计记录', account: '账户', search: '搜索', all: '全部',
    offline: '离线', inAlarm: '报警中', rs485: 'RS485', network: '网络', serial: '序列号',
    link: '连接', state: '状态', online: '在线', lastSeen: '最后在线 {0}', never: '从未在线',
    readings: '读数', battery: '电池', power: '电源', external: '外接电源', batteryOnly: '电池供电',
    register: '添加记录仪', remove: '删除', removeAsk: '删除记录仪 {0}？其读数仍保留在数据库中。',
    save: '保存', waiting: '等待服务器写入记录仪。', last24h: '最近 24 小时', last7d: '7 天',
    last30d: '30 天', from: '从', to: '到', show: '显示', csv: '下载 CSV', statistics: '统计',
    channel: '通道', minimum: '最小值', maximum: '最大值', mean: '平均值', above: '超上限时间',
    below: '超下限时间', mkt: '平均动力学温度', count: '读数个数', time: '时间', more: '更多',
    settings: '设置', high: '上限', low: '下限', offset: '校准值', unit: '单位',
    refresh: '刷新间隔 (秒)', record: '记录间隔 (秒)', alarmInterval: '报警间隔', alarmDelay: '报警延时',
    apn: 'APN', serverAddress: '服务器地址', saved: '已保存。', user: '用户', address: '地址',
    action: '操作', target: '对象', oldValue: '原值', newValue: '新值', filter: '筛选',
    sessions: '活动会话', endOthers: '结束其他会话', current: '当前', changePassword: '修改密码',
    oldPassword: '原密码', newPassword: '新密码', changed: '已修改。', failed: '失败：{0}',
    noData: '此时间段没有读数。', language: 'English', loggerCount: '{0} / {1} 台记录仪',
    created: '登录时间', seen: '最后请求', users: '用户', role: '角色',
    lastSignIn: '最后登录', addUser: '添加用户', disable: '停用', enable: '启用', disabled: '已停用',
    tokens: 'API 令牌', label: '说明', madeAt: '创建时间', makeToken: '生成令牌', tokenOnce: '请立即复制此令牌，它不会再次显示：',
    revoke: '吊销', revoked: '已吊销',
    role_viewer: '查看者', role_operator: '操作员', role_admin: '管理员', duration: '{0} 小时 {1} 分',
    areas: '区域', recipients: '报警接收人', areaName: '区域名称', inMail: '报警邮件中的名称',
    newArea: '新建区域', editArea: '编辑区域 {0}', newRecipient: '新建接收人', editRecipient: '编辑接收人 {0}',
    cancel: '取消', edit: '编辑', mobile: '手机', email: '电子邮件', notes: '报警邮件',
    removeAreaAsk: '删除区域 {0}？其接收人将不再收到该区域的报警。', removeRecipientAsk: '删除接收人 {0}？',
    unknownLoggers: '已删除的记录仪 {0}', mailOk: '发送', noTestMail: '服务器 SMTP 对话框的测试邮件不发送到此地址',
    skip_noName: '不发送：没有姓名', skip_noArea: '不发送：没有区域', skip_noEmail: '不发送：没有地址',
    skip_badEmail: '不发送：地址含有服务器不发送的字符',
    reports: '报表', reportHint: '在记录仪页面申请报表；服务器会生成 PDF。',
    requested: '申请时间', period: '时间段', reportPending: '等待中（{0} %）', report_finished: '已完成',
    report_failed: '失败：服务器无法生成（见其事件日志）', download: '下载 PDF',
    'reportFailed_missing-fields': '失败：申请缺少时间段，或记录仪没有温度单位',
    'reportFailed_read-failed': '失败：服务器无法从数据库读取读数',
    'reportFailed_no-readings': '失败：该时间段内没有读数',
    'reportFailed_write-failed': '失败：服务器无法写入文件',
    serverSaid: '服务器的说明：{0}',
    noReports: '没有申请的报表。', requestReport: '申请此时间段的 PDF 报表', reportRequested: '已申请报表：见“报表”页。',
    alarms: '报警', unacknowledgedOnly: '未确认', acknowledge: '确认', comment: '备注（必填）',
    acknowledgedBy: '{0} 已确认：{1}', mail_sent: '邮件已发送', mail_failed: '邮件发送失败', mail_queued: '邮件待发送',
    noAlarms: '没有报警。', noOpenAlarms: '所有报警都已确认。', unacknowledged: '{0} 条报警未确认',
    openAlarms: '{0} 条报警事件尚未确认。', seeAlarms: '查看报警',
    alarmPhones: '写入记录仪的短信报警号码：{0}', noAlarmPhones: '没有短信报警号码：没有带手机号的接收人负责此记录仪的区域。',
    server: '服务器', unknown: '未知', yes: '是', no: '否', up: '正常', down: '不可用',
    metricsAt: '数据来自服务器的监控端点 {0}。', metricsOff: '服务器没有监控端点（Quenwick.ini 中的 [METRICS] LISTEN）。',
    serverRunning: '运行中', serverSince: '启动时间', serverDatabase: '数据库', serverSerial: 'RS485 记录仪',
    serverNetwork: '网络记录仪', serverAlarm: '通道报警', serverReadings: '启动以来存储的读数',
    serverHeld: '等待数据库的行', serverQueue: '等待中的数据库写入', serverEmails: '报警邮件',
    serverReports: '报表', serverErrors: '启动以来的失败', linkDown: '未打开',
    connectedOf: '{1} 台中 {0} 台应答', emailFigures: '{0} 封待发送，启动以来 {1} 封已发送、{2} 封失败',
    reportFigures: '{0} 个等待中，启动以来 {1} 个已完成、{2} 个失败',
    errorFigures: '{0} 条读数被丢弃，{1} 封邮件失败，{2} 个报表失败',
    serverHint: '数据每 10 秒刷新。“未知”：服务器没有应答。',
    testMail: '发送测试邮件', testMailQueued: '{0} 的测试邮件已排队，收件人 {1} 位；等待服务器发送……',
    testMailSent: '{0} 的测试邮件：服务器已发送给 {1} 位收件人。',
    testMailFailed: '{0} 的测试邮件：服务器发送失败：{1}',
    testMailStill: '{0} 的测试邮件仍在排队：服务器每秒发送一封排队的邮件。服务器是否在运行并能连接数据库？',
    testMailNobody: '{0} 没有会收到报警邮件的接收人：请添加有姓名和有效地址的接收人。',
    testMailWait: '每个区域每分钟只能发送一封测试邮件：请 {0} 秒后再试。',
    signTitle: '签署此更改', signHint: '本站记录每项更改的操作人和原因：请填写原因并再次输入您的密码。',
    signReason: '原因', signPassword: '您的密码', signOk: '签署', signCancelled: '未签署，未作任何更改',
    signedReason: '原因', reauthenticated: '{0}（已再次输入密码）',
  },
};

export function lang() {
  const chosen = localStorage.getItem('lang');
  if (chosen === 'en' || chosen === 'zh') return chosen;
  return (navigator.language || 'en').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export function t(key, ...args) {
  const text = texts[lang()][key] ?? texts.en[key] ?? key;
  return text.replace(/\{(\d)\}/g, (_, i) => String(args[Number(i)] ?? ''));
}

// Fills every element that names a text with data-t (textContent) or data-t-placeholder.
export function applyTexts(root = document) {
  document.documentElement.lang = lang() === 'zh' ? 'zh-CN' : 'en';
  for (const el of root.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of root.querySelectorAll('[data-t-placeholder]')) el.placeholder = t(el.dataset.tPlaceholder);
  document.title = t('title');
}

export function otherLanguage() {
  return lang() === 'zh' ? 'en' : 'zh';
}

export function toggleLanguage() {
  localStorage.setItem('lang', otherLanguage());
}

// Takes the signed-in user's own choice over this browser's; true when the language changed.
export function adoptLanguage(chosen) {
  if ((chosen !== 'en' && chosen !== 'zh') || chosen === lang()) return false;
  localStorage.setItem('lang', chosen);
  return true;
}
